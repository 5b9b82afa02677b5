// Prints how fast the batch engine runs one service with 64 exchanges in flight, next to a
// bare libcurl multi loop with 64 kept connections, both against the same loopback server in
// the same run.
//
//   orbisto_batch_bench [lookups]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <orbisto/batch.h>

namespace {

using Clock = std::chrono::steady_clock;

// Both clients take their load from here: it sets the bare loop's handles and connection cache and
// the batch's Concurrency, so changing it keeps the two sides comparable.
constexpr int kInFlight = 64;
constexpr int kServerThreads = 4;
// The bare loop sends it as its bearer token and main exports it for the batch, so both sides
// present the same key.
constexpr const char* kKey = "0123456789abcd";
// BatchRate compares the decoded city with the one in this text, so the two must change together.
constexpr const char* kBody = R"({"ip":"8.8.8.8","hostname":"dns.google","city":"Mountain View",
"region":"California","country":"US","loc":"37.4056,-122.0775","org":"AS15169 Google LLC",
"postal":"94043","timezone":"America/Los_Angeles","anycast":true})";

// Reports through errno, so it has to run straight after the call that failed, before anything
// else can overwrite it.
[[noreturn]] void Fail(const char* pWhat) {
  std::perror(pWhat);
  std::exit(1);
}

// A keep-alive HTTP/1.1 server that answers every request with the same 200: a few epoll
// loops, so it is never what limits the clients.
class TFastServer {
 public:
  TFastServer() {
    // The length is measured from kBody, line breaks of the raw string included. A wrong count
    // would make a client on a kept connection misread where the next answer begins.
    FAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(std::strlen(kBody)) + "\r\n\r\n" + kBody;
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then writes the chosen
    // port back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The tests short-circuit, so errno still belongs to the first call that failed when Fail
    // prints it.
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListen, 1024) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("server socket");
    }
    FPort = ntohs(address.sin_port);
    for (int i = 0; i < kServerThreads; ++i) {
      FLoops.push_back(::epoll_create1(EPOLL_CLOEXEC));
    }
    // Each loop gets exactly one thread, so a connection is read and answered by the same thread
    // for its whole life.
    for (const int loop : FLoops) {
      FThreads.emplace_back([this, loop] { Serve(loop); });
    }
    // Starts last because Accept indexes FLoops without a lock: the vector must be complete by
    // then and not change while the threads run.
    FAcceptor = std::thread([this] { Accept(); });
  }
  ~TFastServer() {
    // Set before the shutdown, so that when the blocked accept4 fails and wakes, the acceptor sees
    // the flag and leaves its loop. The serving threads notice it at their next wait timeout.
    // Descriptors are closed only after the joins, when no thread can still use them.
    FStopping = true;
    ::shutdown(FListen, SHUT_RDWR);
    FAcceptor.join();
    for (std::thread& thread : FThreads) {
      thread.join();
    }
    ::close(FListen);
    for (const int loop : FLoops) {
      ::close(loop);
    }
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort); }

 private:
  void Accept() {
    // Connections go round the loops in turn: with 64 clients and no failed accepts, each of the
    // four loops gets 16. A failed accept also advances the counter, which merely skips one loop.
    for (std::size_t next = 0; !FStopping; ++next) {
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(FLoops[next % FLoops.size()], EPOLL_CTL_ADD, fd, &event);
    }
  }

  void Serve(int pLoop) {
    // Holds the unfinished request bytes of each connection. It is local to the thread, so it
    // needs no lock.
    std::unordered_map<int, std::string> pending;
    epoll_event events[64];
    char buffer[16384];
    while (!FStopping) {
      // The 50 ms limit bounds how long an idle loop takes to see FStopping. An error returns -1,
      // which handles no events and waits again.
      const int ready = ::epoll_wait(pLoop, events, 64, 50);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        // One read per event is enough: epoll is level-triggered here, so bytes beyond the buffer
        // are reported again by the next wait.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // End of stream or an error ends the connection. Its leftover bytes must go too, since the
        // kernel reuses descriptor numbers and a new connection would otherwise inherit them.
        if (got <= 0) {
          pending.erase(fd);
          ::close(fd);
          continue;
        }
        std::string& in = pending[fd];
        in.append(buffer, static_cast<std::size_t>(got));
        Answer(fd, in);
      }
    }
    for (const auto& [fd, ignored] : pending) {
      ::close(fd);
    }
  }

  // One answer per complete request head; the requests carry no body.
  void Answer(int pFd, std::string& pIn) const {
    std::string out;
    std::size_t end;
    // Several heads may arrive in one read, and the last may be cut short. Two and a half heads
    // queue two answers for one send, and the half stays in pIn until the rest arrives. The 4 is
    // the length of the blank-line marker.
    while ((end = pIn.find("\r\n\r\n")) != std::string::npos) {
      pIn.erase(0, end + 4);
      out += FAnswer;
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
      // end the whole benchmark.
      const ssize_t n = ::send(pFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        // A send may take only part of the data, so the next one resumes at this offset. On EAGAIN
        // the loop tries again at once, holding this thread until the socket has room.
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        return;
      }
    }
  }

  int FListen = -1;
  int FPort = 0;
  std::string FAnswer;
  // Atomic because the destructor writes it while the acceptor and serving threads read it.
  std::atomic<bool> FStopping{false};
  std::vector<int> FLoops;
  std::vector<std::thread> FThreads;
  std::thread FAcceptor;
};

// Must report the full size as consumed: libcurl treats any other count as a write error and fails
// the transfer.
std::size_t Discard(char*, std::size_t pSize, std::size_t pCount, void*) {
  return pSize * pCount;
}

// pCount GETs through one multi handle with kInFlight transfers at once, each easy handle
// reused so its connection is kept; the same request headers as a lookup.
double BareRate(const std::string& pURL, int pCount) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kInFlight));
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "User-Agent: Orbisto");
  // curl_slist_append copies the text, so the temporary string may die at the end of the
  // statement.
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kKey).c_str());
  const std::string url = pURL + "/8.8.8.8";
  std::vector<CURL*> easies;
  int started = 0;
  // Handle creation and connection set-up fall inside the timed part, because every call starts
  // with a new multi handle and no open connections.
  const auto start = Clock::now();
  // With fewer requests than slots only pCount handles are made: 10 requests use 10 handles, and
  // the refill below never runs.
  for (int i = 0; i < kInFlight && started < pCount; ++i, ++started) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    easies.push_back(easy);
    curl_multi_add_handle(multi, easy);
  }
  int done = 0;
  while (done < pCount) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      // One failed transfer ends the program, since a rate that counted failures would mean
      // nothing.
      if (message->data.result != CURLE_OK) {
        std::fprintf(stderr, "bare GET failed: %s\n", curl_easy_strerror(message->data.result));
        std::exit(1);
      }
      ++done;
      // Copied out first, because removing the handle invalidates the message that points to it.
      CURL* easy = message->easy_handle;
      curl_multi_remove_handle(multi, easy);
      // A finished handle must leave the multi handle before it can be added again. Re-adding it
      // keeps the number in flight constant until pCount transfers have started.
      if (started < pCount) {
        ++started;
        curl_multi_add_handle(multi, easy);
      }
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // By now every started transfer was read as done and its handle removed. The header list is
  // shared by the handles and not copied by libcurl, so it is freed after them.
  for (CURL* easy : easies) {
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return pCount / seconds;
}

double BatchRate(int pCount, bool pOrdered) {
  orbisto::TOrbistoBatchOptions options;
  // A chain of one provider, the one whose URL and key main points at the loopback server.
  options.Chain = {orbisto::TOrbistoProviderKind::IPInfo};
  options.Concurrency = kInFlight;
  options.Ordered = pOrdered;
  orbisto::TOrbistoBatch batch(options);
  int read = 0;
  int good = 0;
  const auto start = Clock::now();
  batch.Run(
      [&](std::string& pAddress) {
        // Returning false tells the batch that the input has ended.
        if (read == pCount) {
          return false;
        }
        pAddress = "10." + std::to_string(read / 65536) + "." + std::to_string(read / 256 % 256) +
                   "." + std::to_string(read % 256);
        ++read;
        return true;
      },
      [&](orbisto::TOrbistoBatchResult&& pResult) {
        // Success is tested first, so Record is read only for a result that has one. The city
        // proves that the answer was really decoded.
        if (!pResult.Succeeded() || pResult.Record->GetCity() != "Mountain View") {
          std::fprintf(stderr, "lookup failed: %s\n",
                       pResult.Error ? pResult.Error->what() : "wrong record");
          std::exit(1);
        }
        ++good;
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Catches a run that returned without delivering a result for every address, which would
  // otherwise look fast.
  if (good != pCount) {
    std::fprintf(stderr, "%d of %d lookups delivered\n", good, pCount);
    std::exit(1);
  }
  return pCount / seconds;
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; an even count
// gives the upper of the two middle values.
double Median(std::vector<double> pValues) {
  std::sort(pValues.begin(), pValues.end());
  return pValues[pValues.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, so the rates never come from an
  // empty run.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TFastServer server;
  ::setenv("ORBISTO_IPINFO_URL", server.URL().c_str(), 1);
  ::setenv("ORBISTO_IPINFO_KEY", kKey, 1);

  // Warm both up, then alternate, so drift on the machine hits all alike.
  BareRate(server.URL(), 1000);
  BatchRate(1000, true);
  std::vector<double> bare, ordered, unordered;
  for (int round = 0; round < 3; ++round) {
    bare.push_back(BareRate(server.URL(), count));
    ordered.push_back(BatchRate(count, true));
    unordered.push_back(BatchRate(count, false));
  }
  const double bareRate = Median(bare);
  const double orderedRate = Median(ordered);
  const double unorderedRate = Median(unordered);
  std::printf("lookups per run:                        %d, %d in flight, median of 3 runs\n", count,
              kInFlight);
  std::printf("bare libcurl multi loop:                %.0f /s\n", bareRate);
  std::printf("batch engine, ordered:                  %.0f /s\n", orderedRate);
  std::printf("batch engine, as they complete:         %.0f /s\n", unorderedRate);
  std::printf("goal: the engine runs at least 0.8 times the bare loop\n");
  // Above 1 the engine is faster: 40000 /s against a bare 50000 /s gives 0.800, exactly the goal.
  std::printf("ratio engine / bare (ordered):          %.3f\n", orderedRate / bareRate);
  std::printf("ratio engine / bare (as they complete): %.3f\n", unorderedRate / bareRate);
  curl_global_cleanup();
  return 0;
}
