#include "core/enginehost/certificate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/file.h"

namespace core {
namespace {

constexpr auto kRenewMargin = std::chrono::hours(24 * 14);
constexpr long kValidDays = 397;
constexpr size_t kMaxPEM = 1 << 20;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The text of OpenSSL's oldest queued error, clearing the queue.
std::string SSLError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

BIOPtr MemoryBIO(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BIOText(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return base::Time::FromUnix(timegm(&tm));
}

base::Result<X509Ptr> ParseCertificate(std::string_view pem) {
  auto bio = MemoryBIO(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Fail(SSLError("parse certificate"));
  return cert;
}

bool AcceptedKey(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
      const std::string_view g(group, len);
      return g == "prime256v1" || g == "secp384r1";
    }
    case EVP_PKEY_RSA:
      return EVP_PKEY_get_bits(key) >= 2048;
    default:
      return false;
  }
}

base::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::Fail(SSLError("certificate extension"));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(SSLError("certificate extension"));
  return {};
}

base::Status AddNames(X509* cert, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  if (dns.empty() && ips.empty()) return {};
  NamesPtr names(sk_GENERAL_NAME_new_null());
  for (const std::string& d : dns) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_STRING_set(text, d.data(), static_cast<int>(d.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const std::string& ip : ips) {
    ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(ip.c_str());
    if (!bytes) return base::Failf("certificate address {}: not an IP address", ip);
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, bytes);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Fail(SSLError("certificate names"));
  }
  return {};
}

// A new self-signed ECDSA P-256 server certificate and its key, in PEM form.
base::Result<std::pair<std::string, std::string>> MakeCertificate(const std::string& common_name,
                                                                  const std::vector<std::string>& dns,
                                                                  const std::vector<std::string>& ips) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SSLError("generate certificate key"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  // A serial number from 1 to 2^128.
  BNPtr range(BN_new()), serial(BN_new());
  BN_one(range.get());
  BN_lshift(range.get(), range.get(), 128);
  if (!BN_rand_range(serial.get(), range.get()) || !BN_add_word(serial.get(), 1) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(SSLError("certificate serial number"));
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = common_name.empty() ? "Vellastone" : common_name;
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), subject);
  VS_TRY(AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"));
  VS_TRY(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  VS_TRY(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  VS_TRY(AddNames(cert.get(), dns, ips));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Fail(SSLError("sign certificate"));

  BIOPtr cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(SSLError("encode certificate"));
  }
  return std::pair{BIOText(cert_out.get()), BIOText(key_out.get())};
}

// Reads a file; an absent one is empty.
base::Result<std::string> ReadIfPresent(const std::string& path) {
  auto data = base::ReadFileLimited(path, kMaxPEM, "certificate file too large");
  if (!data && data.error().NotFound()) return std::string();
  return data;
}

std::mutex& RenewalLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Result<CertificatePair> ParseCertificatePair(std::string_view certificate_pem, std::string_view key_pem) {
  auto cert = ParseCertificate(certificate_pem);
  if (!cert) return std::unexpected(cert.error());
  auto bio = MemoryBIO(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail(SSLError("parse private key"));
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match certificate");
  }
  CertificatePair pair;
  pair.certificate = std::string(certificate_pem);
  pair.key = std::string(key_pem);
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, cn, sizeof cn) > 0) {
    pair.commonName = cn;
  }
  ERR_clear_error();
  pair.notBefore = FromASN1(X509_get0_notBefore(cert->get()));
  pair.notAfter = FromASN1(X509_get0_notAfter(cert->get()));
  return pair;
}

bool ReusableCertificate(const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                         const CertificatePair& pair, base::Time now) {
  auto cert = ParseCertificate(pair.certificate);
  if (!cert) return false;
  X509* x = cert->get();
  if (now.Before(pair.notBefore) || pair.notAfter.Sub(now) < kRenewMargin) return false;
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (!key || !AcceptedKey(key)) return false;
  if (!(X509_get_extension_flags(x) & EXFLAG_KUSAGE) || !(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE)) return false;
  for (const std::string& d : dns) {
    if (X509_check_host(x, d.data(), d.size(), 0, nullptr) != 1) return false;
  }
  for (const std::string& ip : ips) {
    if (X509_check_ip_asc(x, ip.c_str(), 0) != 1) return false;
  }
  return true;
}

base::Status WriteCertificateFile(const std::string& path, std::string_view bytes) {
  base::AtomicOptions o;
  o.temp_prefix = ".certificate-";
  o.mode = 0600;
  return base::WriteFileAtomic(path, bytes, o);
}

base::Result<CertificatePair> CertificateWithName(const std::string& dir, const std::string& base_name,
                                                  const std::string& common_name,
                                                  const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) {
  std::lock_guard lock(RenewalLock());
  const std::string cert_path = base::JoinPath(dir, base_name + ".crt"), key_path = base::JoinPath(dir, base_name + ".key");
  {
    auto cert = ReadIfPresent(cert_path);
    auto key = ReadIfPresent(key_path);
    if (cert && key && !cert->empty() && !key->empty()) {
      auto pair = ParseCertificatePair(*cert, *key);
      if (pair && ReusableCertificate(dns_names, ip_addresses, *pair, base::Now()) &&
          (common_name.empty() || pair->commonName == common_name)) {
        return pair;
      }
    }
  }
  auto made = MakeCertificate(common_name, dns_names, ip_addresses);
  if (!made) return std::unexpected(made.error());
  auto pair = ParseCertificatePair(made->first, made->second);
  if (!pair) return std::unexpected(pair.error());
  for (const std::string& path : {cert_path, key_path}) {
    auto old = ReadIfPresent(path);
    if (!old) return base::Fail(old.error().Wrap("read existing certificate"));
    if (old->empty()) continue;
    VS_TRY_WRAP("back up certificate", WriteCertificateFile(path + ".previous", *old));
  }
  VS_TRY(WriteCertificateFile(key_path, pair->key));
  VS_TRY(WriteCertificateFile(cert_path, pair->certificate));
  return pair;
}

}  // namespace core
