// The worker's stand-ins for the GSSAPI functions that the static SSH library refers to
// (gssapi_absent.cpp says why), with the few GSSAPI types they take, laid out as the library's.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using OMUint32 = uint32_t;

struct GssOidDesc {
  OMUint32 length;
  void* elements;
};
struct GssOidSetDesc {
  size_t count;
  GssOidDesc* elements;
};
struct GssBufferDesc {
  size_t length;
  void* value;
};

extern GssOidDesc* GSS_C_NT_HOSTBASED_SERVICE;
extern GssOidDesc* GSS_C_NT_USER_NAME;

OMUint32 gss_create_empty_oid_set(OMUint32* minor, GssOidSetDesc** set);
OMUint32 gss_indicate_mechs(OMUint32* minor, GssOidSetDesc** mechs);
OMUint32 gss_test_oid_set_member(OMUint32* minor, GssOidDesc* member, GssOidSetDesc* set, int* present);
OMUint32 gss_add_oid_set_member(OMUint32* minor, GssOidDesc* member, GssOidSetDesc** set);
OMUint32 gss_release_oid_set(OMUint32* minor, GssOidSetDesc** set);
OMUint32 gss_release_buffer(OMUint32* minor, GssBufferDesc* buffer);
OMUint32 gss_release_cred(OMUint32* minor, void** cred);
OMUint32 gss_release_name(OMUint32* minor, void** name);
OMUint32 gss_display_status(OMUint32* minor, OMUint32 status, int type, GssOidDesc* mech, OMUint32* context,
                            GssBufferDesc* out);
OMUint32 gss_display_name(OMUint32* minor, void* name, GssBufferDesc* out, GssOidDesc** type);
OMUint32 gss_import_name(OMUint32* minor, GssBufferDesc* in, GssOidDesc* type, void** name);
OMUint32 gss_acquire_cred(OMUint32* minor, void* name, OMUint32 time, GssOidSetDesc* mechs, int usage, void** cred,
                          GssOidSetDesc** actual, OMUint32* lifetime);
OMUint32 gss_inquire_cred(OMUint32* minor, void* cred, void** name, OMUint32* lifetime, int* usage,
                          GssOidSetDesc** mechs);
OMUint32 gss_inquire_cred_by_mech(OMUint32* minor, void* cred, GssOidDesc* mech, void** name, OMUint32* initiate,
                                  OMUint32* accept, int* usage);
OMUint32 gss_accept_sec_context(OMUint32* minor, void** context, void* cred, GssBufferDesc* in, void* bindings,
                                void** source, GssOidDesc** mech, GssBufferDesc* out, OMUint32* flags,
                                OMUint32* lifetime, void** delegated);
OMUint32 gss_init_sec_context(OMUint32* minor, void* cred, void** context, void* target, GssOidDesc* mech,
                              OMUint32 flags_wanted, OMUint32 time, void* bindings, GssBufferDesc* in,
                              GssOidDesc** actual_mech, GssBufferDesc* out, OMUint32* flags, OMUint32* lifetime);
OMUint32 gss_get_mic(OMUint32* minor, void* context, OMUint32 qop, GssBufferDesc* message, GssBufferDesc* token);
OMUint32 gss_verify_mic(OMUint32* minor, void* context, GssBufferDesc* message, GssBufferDesc* token, OMUint32* qop);

}  // extern "C"
