// The GSSAPI stand-ins of the worker: no mechanism, so that the SSH library refuses a GSSAPI
// sign-in with its ordinary failure; every output of a failing call left empty.
#include "moduleworker/gssapi_absent.h"

#include <gtest/gtest.h>

namespace {

constexpr OMUint32 kFailure = 13u << 16;

TEST(GssapiAbsent, KnowsNoMechanismAndFailsEveryContext) {
  OMUint32 minor = 7;
  GssOidSetDesc* mechs = nullptr;
  ASSERT_EQ(gss_indicate_mechs(&minor, &mechs), 0u);
  ASSERT_NE(mechs, nullptr);
  EXPECT_EQ(mechs->count, 0u);
  EXPECT_EQ(minor, 0u);
  // The client's mechanism (Kerberos 5) is not among them.
  GssOidDesc krb5{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
  int present = 1;
  EXPECT_EQ(gss_test_oid_set_member(&minor, &krb5, mechs, &present), 0u);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(gss_release_oid_set(&minor, &mechs), 0u);
  EXPECT_EQ(mechs, nullptr);

  void* name = &krb5;
  GssBufferDesc in{4, const_cast<char*>("host")};
  EXPECT_EQ(gss_import_name(&minor, &in, GSS_C_NT_HOSTBASED_SERVICE, &name), kFailure);
  EXPECT_EQ(name, nullptr);
  void* cred = &krb5;
  GssOidSetDesc* actual = mechs;
  OMUint32 lifetime = 9;
  EXPECT_EQ(gss_acquire_cred(&minor, nullptr, 0, nullptr, 2, &cred, &actual, &lifetime), kFailure);
  EXPECT_EQ(cred, nullptr);
  EXPECT_EQ(lifetime, 0u);
  void* context = nullptr;
  GssBufferDesc out{3, &krb5};
  OMUint32 flags = 1;
  EXPECT_EQ(gss_accept_sec_context(&minor, &context, nullptr, &in, nullptr, &name, nullptr, &out, &flags, nullptr,
                                   nullptr),
            kFailure);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(flags, 0u);
  // A status shown for a log line is empty, and releasing it is harmless.
  OMUint32 more = 5;
  out = {3, &krb5};
  EXPECT_EQ(gss_display_status(&minor, kFailure, 1, nullptr, &more, &out), kFailure);
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(gss_release_buffer(&minor, &out), 0u);
  EXPECT_EQ(gss_release_name(&minor, &name), 0u);
  EXPECT_EQ(gss_release_cred(&minor, &cred), 0u);
}

}  // namespace
