/*
 * Gives each thread one libcurl multi handle, made on first use, and each fiber an HTTP client
 * kept in its fiber-local slot. The thread's event loop is built on that same multi handle, which
 * is how a wait can tell that the loop is able to drive its transfer.
 */
#include "lookup/platform/http_connections.h"

#include <memory>

#include "lookup/platform/event_loop.h"
#include "lookup/platform/http_internal.h"

namespace orbisto {

TNetConnectionCache::TNetConnectionCache() : FImpl(std::make_unique<TImpl>()) {
  EnsureCurlInitialised();
  FImpl->Multi.reset(curl_multi_init());
  if (!FImpl->Multi) {
    throw ENetHTTPClientException("libcurl could not create a handle");
  }
  // Left alone, libcurl keeps four per easy handle attached, and one is attached at a time.
  curl_multi_setopt(FImpl->Multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
}

TNetConnectionCache::~TNetConnectionCache() = default;

TNetConnectionCache& TNetConnectionCache::ForThisThread() {
  thread_local TNetConnectionCache tCache;
  return tCache;
}

CURLM* ThreadMulti() {
  return TNetConnectionCache::ForThisThread().FImpl->Multi.get();
}

namespace {

struct TFiberClient final : TNetEventLoop::TFiberLocal {
  TNetHTTPClient Client;
};

}  // namespace

TNetHTTPClient* FiberHTTPClient() {
  std::unique_ptr<TNetEventLoop::TFiberLocal>* local = TNetEventLoop::FiberLocal();
  // Without a slot there is no client, so callers have to handle null.
  if (local == nullptr) {
    return nullptr;
  }
  if (!*local) {
    *local = std::make_unique<TFiberClient>();
  }
  // The cast is unchecked: this slot must hold nothing but a TFiberClient.
  return &static_cast<TFiberClient&>(**local).Client;
}

std::unique_ptr<TNetEventLoop> MakeThreadEventLoop() {
  return std::make_unique<TNetEventLoop>(ThreadMulti(), TNetConnectionCache::kMaxConnections);
}

}  // namespace orbisto
