// Self-signed TLS server certificates kept as a pair of PEM files, shared by the decoys and the
// dashboard's own HTTPS listener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace core {

struct CertificatePair {
  std::string certificate;  // PEM "CERTIFICATE"
  std::string key;          // PEM "PRIVATE KEY" (unencrypted PKCS#8)
  std::string commonName;   // the subject's common name
  base::Time notBefore, notAfter;
};

// The pair <dir>/<base_name>.crt and <dir>/<base_name>.key: the stored one when reusableCertificate
// accepts it and its common name equals common_name (when given); otherwise a new ECDSA P-256
// certificate valid from an hour ago for 397 days, for server authentication, with the given
// common name ("Vellastone" when empty), DNS names and IP addresses. A replaced pair stays beside
// the new one with the ending ".previous". One renewal at a time in the whole process.
base::Result<CertificatePair> CertificateWithName(const std::string& dir, const std::string& base_name,
                                                  const std::string& common_name,
                                                  const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses);

// The certificate and key in PEM form read as a matching pair; the first certificate counts.
base::Result<CertificatePair> ParseCertificatePair(std::string_view certificate_pem, std::string_view key_pem);

// True when a stored pair may be kept: valid now and for at least 14 more days, an ECDSA P-256
// or P-384 or an RSA key of at least 2048 bits, digital signature among its key usages, and
// every requested name and address covered.
bool ReusableCertificate(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
                         const CertificatePair& pair, base::Time now);

// Replaces a file atomically (mode 0600) through a temporary ".certificate-" file beside it.
base::Status WriteCertificateFile(const std::string& path, std::string_view bytes);

}  // namespace core
