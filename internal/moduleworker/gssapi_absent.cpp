// The GSSAPI functions that the static SSH library refers to, for the engine worker alone.
//
// The worker's SSH front offers password sign-in only and never acts as a client, but the
// library still answers a client's "gssapi-with-mic" request through GSSAPI. Linking the
// system's GSSAPI library for that would load seven shared libraries (Kerberos and its helpers)
// into every worker, about a millisecond of each start, for a sign-in that cannot succeed in the
// sandbox anyway (no credentials are readable there). These stand-ins know no mechanism: such a
// request finds no mechanism in common and is refused with the ordinary sign-in failure, as one
// naming a mechanism the system lacks is; every other call fails and leaves its outputs empty.
#include "moduleworker/gssapi_absent.h"

#include <cstdlib>

namespace {
constexpr OMUint32 kComplete = 0;
constexpr OMUint32 kFailure = 13u << 16;  // GSS_S_FAILURE

OMUint32 Fail(OMUint32* minor) {
  if (minor) *minor = 0;
  return kFailure;
}

OMUint32 Done(OMUint32* minor) {
  if (minor) *minor = 0;
  return kComplete;
}

template <class T>
void Clear(T** out) {
  if (out) *out = nullptr;
}

GssOidSetDesc* EmptySet() { return static_cast<GssOidSetDesc*>(std::calloc(1, sizeof(GssOidSetDesc))); }

// The name types, by their registered object identifiers.
GssOidDesc hostBasedService{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
GssOidDesc userName{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
}  // namespace

extern "C" {


GssOidDesc* GSS_C_NT_HOSTBASED_SERVICE = &hostBasedService;
GssOidDesc* GSS_C_NT_USER_NAME = &userName;

OMUint32 gss_create_empty_oid_set(OMUint32* minor, GssOidSetDesc** set) {
  if (!set) return Fail(minor);
  *set = EmptySet();
  return *set ? Done(minor) : Fail(minor);
}

OMUint32 gss_indicate_mechs(OMUint32* minor, GssOidSetDesc** mechs) { return gss_create_empty_oid_set(minor, mechs); }

OMUint32 gss_test_oid_set_member(OMUint32* minor, GssOidDesc*, GssOidSetDesc*, int* present) {
  if (present) *present = 0;
  return Done(minor);
}

// Only ever asked for a mechanism of the client's that is in no set of ours: nothing to add.
OMUint32 gss_add_oid_set_member(OMUint32* minor, GssOidDesc*, GssOidSetDesc**) { return Fail(minor); }

OMUint32 gss_release_oid_set(OMUint32* minor, GssOidSetDesc** set) {
  if (set && *set) {
    std::free(*set);
    *set = nullptr;
  }
  return Done(minor);
}

OMUint32 gss_release_buffer(OMUint32* minor, GssBufferDesc* buffer) {
  if (buffer) *buffer = {0, nullptr};
  return Done(minor);
}

OMUint32 gss_release_cred(OMUint32* minor, void** cred) {
  Clear(cred);
  return Done(minor);
}

OMUint32 gss_release_name(OMUint32* minor, void** name) {
  Clear(name);
  return Done(minor);
}

OMUint32 gss_display_status(OMUint32* minor, OMUint32, int, GssOidDesc*, OMUint32* context, GssBufferDesc* out) {
  if (context) *context = 0;
  if (out) *out = {0, nullptr};
  return Fail(minor);
}

OMUint32 gss_display_name(OMUint32* minor, void*, GssBufferDesc* out, GssOidDesc** type) {
  if (out) *out = {0, nullptr};
  Clear(type);
  return Fail(minor);
}

OMUint32 gss_import_name(OMUint32* minor, GssBufferDesc*, GssOidDesc*, void** name) {
  Clear(name);
  return Fail(minor);
}

OMUint32 gss_acquire_cred(OMUint32* minor, void*, OMUint32, GssOidSetDesc*, int, void** cred,
                          GssOidSetDesc** actual, OMUint32* lifetime) {
  Clear(cred);
  Clear(actual);
  if (lifetime) *lifetime = 0;
  return Fail(minor);
}

OMUint32 gss_inquire_cred(OMUint32* minor, void*, void** name, OMUint32* lifetime, int* usage, GssOidSetDesc** mechs) {
  Clear(name);
  Clear(mechs);
  if (lifetime) *lifetime = 0;
  if (usage) *usage = 0;
  return Fail(minor);
}

OMUint32 gss_inquire_cred_by_mech(OMUint32* minor, void*, GssOidDesc*, void** name, OMUint32* initiate,
                                  OMUint32* accept, int* usage) {
  Clear(name);
  if (initiate) *initiate = 0;
  if (accept) *accept = 0;
  if (usage) *usage = 0;
  return Fail(minor);
}

OMUint32 gss_accept_sec_context(OMUint32* minor, void** context, void*, GssBufferDesc*, void*, void** source,
                                GssOidDesc** mech, GssBufferDesc* out, OMUint32* flags, OMUint32* lifetime,
                                void** delegated) {
  Clear(source);
  Clear(mech);
  Clear(delegated);
  if (out) *out = {0, nullptr};
  if (flags) *flags = 0;
  if (lifetime) *lifetime = 0;
  (void)context;
  return Fail(minor);
}

OMUint32 gss_init_sec_context(OMUint32* minor, void*, void**, void*, GssOidDesc*, OMUint32, OMUint32, void*,
                              GssBufferDesc*, GssOidDesc** mech, GssBufferDesc* out, OMUint32* flags,
                              OMUint32* lifetime) {
  Clear(mech);
  if (out) *out = {0, nullptr};
  if (flags) *flags = 0;
  if (lifetime) *lifetime = 0;
  return Fail(minor);
}

OMUint32 gss_get_mic(OMUint32* minor, void*, OMUint32, GssBufferDesc*, GssBufferDesc* token) {
  if (token) *token = {0, nullptr};
  return Fail(minor);
}

OMUint32 gss_verify_mic(OMUint32* minor, void*, GssBufferDesc*, GssBufferDesc*, OMUint32* qop) {
  if (qop) *qop = 0;
  return Fail(minor);
}

}  // extern "C"
