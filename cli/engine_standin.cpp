// A sequential stand-in for the library's batch engine, built only with
// ORBISTO_CLI_ENGINE_STANDIN so the command runs before the engine exists: one address at a
// time through the facade, the chain in order, plain retries, no cache.
#include <atomic>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <orbisto/batch.h>
#include <orbisto/cancel.h>
#include <orbisto/orbisto.h>
#include <orbisto/services.h>

namespace orbisto {

// The token is shared because Run also hands it to a cancel scope. Run does not renew it, so a
// cancelled batch stays cancelled for a later Run.
struct TOrbistoBatch::TImpl {
  TOrbistoBatchOptions Options;
  std::shared_ptr<TOrbistoCancelToken> Token = std::make_shared<TOrbistoCancelToken>();
};

namespace {

// Limited to failures that may pass by themselves: HTTP 429 (too many requests), 503 (unavailable)
// and three transport causes. With another failure, such as a 404, the chain moves on at once.
bool Retryable(const EOrbistoRequestException& pError) {
  using enum TOrbistoTransportCause;
  const TOrbistoTransportCause cause = pError.Cause();
  return pError.StatusCode() == 429 || pError.StatusCode() == 503 || cause == ConnectTimeout ||
         cause == ReceiveStall || cause == ConnectionReset;
}

// Makes a single request with a fresh provider. Failures leave as exceptions, which TryService
// turns into attempts.
std::shared_ptr<IOrbistoResponse> Exchange(const TOrbistoBatchOptions& pOptions,
                                           TOrbistoProviderKind pKind,
                                           const std::string& pAddress) {
  auto provider = TOrbisto::New()->SetIP(pAddress)->SelectProvider(pKind);
  provider->SetTimeout(pOptions.Timeout)->SetDeadline(pOptions.Deadline);
  auto request = provider->GetRequest();
  if (!pOptions.Language.empty()) {
    request->SetResponseLanguage(pOptions.Language);
  }
  return request->Execute();
}

TOrbistoAttempt Failed(TOrbistoProviderKind pKind, const EOrbistoRequestException& pError,
                       std::chrono::steady_clock::time_point pStart) {
  TOrbistoAttempt attempt;
  attempt.Kind = pKind;
  attempt.Provider = pError.Provider();
  attempt.Outcome = pError.Kind();
  attempt.Cause = pError.Cause();
  attempt.StatusCode = pError.StatusCode();
  // Taken before the retry pause, so it covers the exchange alone; the steady clock is not
  // disturbed by changes to the system time.
  attempt.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - pStart);
  return attempt;
}

// One service, with its retries; true when it answered.
bool TryService(const TOrbistoBatchOptions& pOptions, const TOrbistoCancelToken& pToken,
                TOrbistoProviderKind pKind, TOrbistoBatchResult& pResult) {
  // Retries counts the extra tries, so 2 allows three exchanges. Cancellation is checked before
  // each one.
  for (int attempt = 0; attempt <= pOptions.Retries && !pToken.Cancelled(); ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    try {
      pResult.Record = Exchange(pOptions, pKind, pResult.Address);
      TOrbistoAttempt done;
      done.Kind = pKind;
      done.Succeeded = true;
      done.Provider = std::string(FindOrbistoService(pKind)->ID);
      pResult.Attempts.push_back(done);
      // Clears the failure left by an earlier try or service; Attempts still lists it.
      pResult.Error.reset();
      return true;
    } catch (const EOrbistoRequestException& error) {
      pResult.Attempts.push_back(Failed(pKind, error, start));
      // Each failure replaces the one before, so an address that fails everywhere reports its last
      // error.
      pResult.Error = std::make_shared<EOrbistoRequestException>(error);
      if (!Retryable(error)) {
        return false;
      }
      // The pause doubles: 50 ms after attempt 0, 100 ms after attempt 1, 200 ms after attempt 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
    }
  }
  return false;
}

}  // namespace

TOrbistoBatch::TOrbistoBatch(TOrbistoBatchOptions pOptions) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Options = std::move(pOptions);
}

TOrbistoBatch::~TOrbistoBatch() = default;

void TOrbistoBatch::Run(const std::function<bool(std::string& pAddress)>& pNext,
                        const std::function<void(TOrbistoBatchResult&& pResult)>& pSink) {
  const TOrbistoBatchOptions& options = FImpl->Options;
  // Both checks run before an address is taken, so a bad batch throws without using up input.
  if (options.Chain.empty() || options.Concurrency < 1) {
    throw std::invalid_argument("a batch needs a chain of services and a concurrency of 1 or more");
  }
  for (const TOrbistoProviderKind kind : options.Chain) {
    // TryService relies on this test when it dereferences the service it finds.
    if (FindOrbistoService(kind) == nullptr) {
      throw std::invalid_argument("no service implements that kind");
    }
  }
  const TOrbistoCancelScope scope(FImpl->Token);
  TOrbistoBatchResult result;
  // Cancelled comes first, so no address is pulled from pNext after a cancel.
  for (std::size_t index = 0; !Cancelled() && pNext(result.Address); ++index) {
    result.Index = index;
    for (const TOrbistoProviderKind kind : options.Chain) {
      // The first service to answer ends the chain. Attempts from the services before it stay in
      // the same result.
      if (TryService(options, *FImpl->Token, kind, result) || Cancelled()) {
        break;
      }
    }
    // After a cancel the current result is dropped, even if it has just been answered.
    if (!Cancelled()) {
      pSink(std::move(result));
    }
    // The result was moved from or abandoned; without a new one, the attempts and error of this
    // address could run into the next.
    result = TOrbistoBatchResult();
  }
}

void TOrbistoBatch::Cancel() noexcept {
  FImpl->Token->Cancel();
}

bool TOrbistoBatch::Cancelled() const noexcept {
  return FImpl->Token->Cancelled();
}

// Empty because Open below ignores its path.
std::string TOrbistoCache::DefaultPath() {
  return {};
}

std::shared_ptr<TOrbistoCache> TOrbistoCache::Open(const std::string&, std::chrono::seconds,
                                                   std::function<void(const std::string&)> pWarn) {
  // Calling an empty std::function would throw, so the warning is optional. The null return tells
  // the caller to work without a cache.
  if (pWarn) {
    pWarn("this build has no cache; lookups go to the services");
  }
  return nullptr;
}

std::shared_ptr<IOrbistoResponse> OrbistoRecordFromJSON(const std::string&) {
  return nullptr;
}

}  // namespace orbisto
