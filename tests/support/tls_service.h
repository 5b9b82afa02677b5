// An HTTPS service on 127.0.0.1 whose certificate the test makes itself: a fresh self-signed
// one (for IP 127.0.0.1 unless told otherwise), made with the openssl tool in a private
// directory that goes with it.
//
//   SelfSignedCertificate certificate;
//   TLSService secure(certificate, FakeAnswer::JSON(R"({"city":"x"})"));
//   ScopedEnv trust("ORBISTO_CA_FILE", certificate.CertFile());
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/fake_service.h"

namespace httplib {
class Server;
}

namespace orbisto {

class SelfSignedCertificate {
 public:
  // pSubjectAltName as openssl writes it: "IP:127.0.0.1", "DNS:elsewhere.invalid".
  // Raises std::runtime_error when openssl is missing or fails.
  explicit SelfSignedCertificate(const std::string& pSubjectAltName = "IP:127.0.0.1");
  ~SelfSignedCertificate();
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  std::string CertFile() const { return FDir + "/cert.pem"; }
  std::string KeyFile() const { return FDir + "/key.pem"; }

 private:
  std::string FDir;
};

// Answers every request with one FakeAnswer (status, headers, body; no delay or close).
class TLSService {
 public:
  TLSService(const SelfSignedCertificate& pCertificate, FakeAnswer pAnswer);
  ~TLSService();
  TLSService(const TLSService&) = delete;
  TLSService& operator=(const TLSService&) = delete;

  std::string BaseURL() const;  // "https://127.0.0.1:<port>"
  std::size_t RequestCount() const;

 private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  int FPort = 0;
  mutable std::mutex FMutex;
  std::size_t FCount = 0;
};

}  // namespace orbisto
