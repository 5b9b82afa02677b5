/*
 * Makes a throwaway certificate with the openssl command and serves one fixed answer over TLS with
 * it. The certificate object must be built first, as the service loads its files on construction.
 * The server then listens on its own thread, and its handlers share the request count with the
 * test's thread under a mutex. Destruction stops the server and joins that thread.
 */
#include "tests/support/tls_service.h"

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace orbisto {

SelfSignedCertificate::SelfSignedCertificate(const std::string& pSubjectAltName) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orbisto-selfsigned-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Could not make a directory for the certificate");
  }
  // mkdtemp has put the real name into pattern; KeyFile and CertFile build on FDir, so it is set
  // before the command.
  FDir = pattern;
  // Basic constraints CA:TRUE come with -x509, so the same file can be trusted as an authority.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=orbisto-test -addext 'subjectAltName=" +
      pSubjectAltName + "' -keyout '" + KeyFile() + "' -out '" + CertFile() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    // A constructor that throws gets no destructor call, so the directory is removed here.
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
    throw std::runtime_error("openssl could not make a self-signed certificate");
  }
}

SelfSignedCertificate::~SelfSignedCertificate() {
  std::error_code ignored;
  std::filesystem::remove_all(FDir, ignored);
}

TLSService::TLSService(const SelfSignedCertificate& pCertificate, FakeAnswer pAnswer)
    : FServer(std::make_unique<httplib::SSLServer>(pCertificate.CertFile().c_str(),
                                                   pCertificate.KeyFile().c_str())) {
  if (!FServer->is_valid()) {
    throw std::runtime_error("The TLS service could not load its certificate");
  }
  // One request per connection: a kept connection would hold stop() for the keep-alive wait.
  FServer->set_keep_alive_max_count(1);
  // Handlers run on the server's threads, which the destructor ends before members go.
  const auto serve = [this, answer = std::move(pAnswer)](const httplib::Request&,
                                                         httplib::Response& pRes) {
    {
      // Counted before the answer is filled in, so a client that has its answer is already in
      // RequestCount.
      std::lock_guard lock(FMutex);
      ++FCount;
    }
    pRes.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
      pRes.set_header(name, value);
    }
    pRes.set_content(answer.body, answer.contentType);
  };
  FServer->Get(".*", serve);
  FServer->Post(".*", serve);
  // Binding here rather than on the thread makes the port known, and a failure throwable, before
  // listening starts.
  FPort = FServer->bind_to_any_port("127.0.0.1");
  if (FPort <= 0) {
    throw std::runtime_error("The TLS service could not bind a port");
  }
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TLSService::~TLSService() {
  // stop makes listen_after_bind return; without it the join would not end.
  FServer->stop();
  FThread.join();
}

std::string TLSService::BaseURL() const {
  return "https://127.0.0.1:" + std::to_string(FPort);
}

std::size_t TLSService::RequestCount() const {
  std::lock_guard lock(FMutex);
  return FCount;
}

}  // namespace orbisto
