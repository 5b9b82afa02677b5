// Latency at a fixed request rate, open loop: each connection sends on a schedule, and a
// request's latency runs from the moment the schedule meant it to go, so a slow answer that
// delays the next request counts against the server rather than hiding (wrk measures from the
// actual send, and slows down with the server).
//
//   orbisto_serve_paced PORT RATE SECONDS CONNECTIONS [PATH...]
//
// PACED_THREADS (default 8) threads share the connections, each waiting on epoll with a
// nanosecond time-out until its next connection is due.
//
// Prints the latency percentiles in microseconds and the rate reached. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected, blocking socket that the caller must close. Failure ends the whole process,
// so callers need no check; a failed socket() is caught as well, because connect then fails on the
// bad descriptor.
int Connect(unsigned short pPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(pPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Without TCP_NODELAY the kernel may hold back a small request while earlier data is
  // unacknowledged, and that delay would count as latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Whether pPending holds a whole answer (with a Content-Length); it is then taken out, and
// pOk says whether it was a 200 (or a 404: a random address in no network of the data).
bool Complete(std::string& pPending, bool& pOk) {
  // Until the blank line after the headers has arrived the length cannot be known, so the caller
  // keeps the bytes and calls again after the next read; pOk is left as it was.
  const std::size_t end = pPending.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  // A match past the end of the headers belongs to the body. Without a length there is no telling
  // where the answer ends, so all the bytes are dropped and it is reported as complete but not ok.
  const std::size_t length = pPending.find("Content-Length: ");
  if (length == std::string::npos || length > end) {
    pOk = false;
    pPending.clear();
    return true;
  }
  // 16 is the length of "Content-Length: " and 4 that of the blank line's "\r\n\r\n". With the
  // headers ending at 100 and a length of 50, the whole answer takes 154 bytes.
  const std::size_t total = end + 4 + std::strtoul(pPending.c_str() + length + 16, nullptr, 10);
  if (pPending.size() < total) {
    return false;
  }
  // The status code starts at offset 9, right after "HTTP/1.1 ".
  pOk = pPending.compare(9, 3, "200") == 0 || pPending.compare(9, 3, "404") == 0;
  pPending.erase(0, total);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT RATE SECONDS CONNECTIONS [PATH...]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const double rate = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const int connections = std::atoi(argv[4]);
  std::vector<std::string> paths;
  for (int i = 5; i < argc; ++i) {
    paths.emplace_back(argv[i]);
  }
  const bool random = paths.empty();
  // The default 50 us of timer slack would be counted against the server.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Each connection carries its share of the rate: 100 connections at 20000 requests a second send
  // every 5 ms each. The rate must be above zero.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(connections / rate));
  // Never more threads than connections, so that each thread has at least one to serve.
  const int threadCount = std::min(
      connections,
      std::max(1, std::atoi(std::getenv("PACED_THREADS") != nullptr ? std::getenv("PACED_THREADS")
                                                                    : "8")));
  // Each thread appends only to its own vector, so recording a sample needs no lock. The outer
  // vector is sized before the threads start and never grows, which keeps their references valid.
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(threadCount));
  std::atomic<long> failed{0};
  // The 100 ms leave the threads time to open their connections; one that is not ready by its
  // first due time starts with that delay in its latency.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
  const Clock::time_point stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Started after the prctl call above, because a new thread takes its timer slack from the thread
  // that creates it.
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      // Due is the scheduled time of the next request or, while Waiting, of the one in flight; it
      // moves on only when the answer is complete. Pending gathers an answer that comes in pieces.
      struct TConnection {
        int Fd = -1;
        Clock::time_point Due;
        bool Waiting = false;
        std::string Pending;
      };
      std::vector<TConnection> mine;
      const int epoll = ::epoll_create1(0);
      // Deals the connections out in turn: with 8 threads and 20 connections, thread 3 gets 3, 11
      // and 19.
      for (int c = t; c < connections; c += threadCount) {
        TConnection connection;
        connection.Fd = Connect(port);
        // The connections' schedules are spread over one interval.
        connection.Due = start + interval * c / connections;
        mine.push_back(std::move(connection));
      }
      for (std::size_t i = 0; i < mine.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, mine[i].Fd, &event);
      }
      // A fixed seed for each thread repeats the same addresses from run to run, while the threads
      // differ from each other.
      std::mt19937 generator(static_cast<unsigned>(t) + 1);
      std::uniform_int_distribution<unsigned> octet(1, 223);
      std::uniform_int_distribution<unsigned> any(0, 255);
      auto& seen = latencies[static_cast<std::size_t>(t)];
      std::size_t next = 0;
      std::size_t active = mine.size();
      while (active > 0) {
        Clock::time_point soonest = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        active = 0;
        for (TConnection& connection : mine) {
          // One request at a time on a connection: even when the next is already due, it waits for
          // the answer. It still counts as active, so the thread stays until answers in flight
          // have come.
          if (connection.Waiting) {
            ++active;
            continue;
          }
          // The schedule decides, not the clock: a request due before the stop is still sent when
          // the connection has fallen behind, so a run can outlast SECONDS.
          if (connection.Due >= stop) {
            continue;
          }
          ++active;
          if (connection.Due > now) {
            soonest = std::min(soonest, connection.Due);
            continue;
          }
          std::string path;
          if (random) {
            // Skips every first octet that contains private, loopback or other special ranges,
            // even where only part of it is special, so one number is enough to test.
            unsigned first = octet(generator);
            while (first == 10 || first == 127 || first == 100 || first == 169 || first == 172 ||
                   first == 192 || first == 198) {
              first = octet(generator);
            }
            path = "/" + std::to_string(first) + "." + std::to_string(any(generator)) + "." +
                   std::to_string(any(generator)) + "." + std::to_string(any(generator));
          } else {
            path = paths[next++ % paths.size()];
          }
          const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
          // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
          // SIGPIPE that would end the process. Setting Due to stop keeps the connection from
          // sending again.
          if (::send(connection.Fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
            ++failed;
            connection.Due = stop;
            continue;
          }
          connection.Waiting = true;
        }
        // Leaves before the wait below, which would otherwise sleep a full second with nothing to
        // come.
        if (active == 0) {
          break;
        }
        timespec wait{0, 0};
        if (soonest != Clock::time_point::max()) {
          // The due time may have passed since now was read; a negative time-out would be refused,
          // so it becomes zero. 1.25 s left splits into tv_sec 1 and tv_nsec 250000000.
          const auto left = std::max(Clock::duration::zero(), soonest - Clock::now());
          wait.tv_sec =
              static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
          wait.tv_nsec = static_cast<long>((left - std::chrono::seconds(wait.tv_sec)).count());
        } else {
          // No send is scheduled, so only an answer matters, and its arrival ends the wait early.
          wait.tv_sec = 1;
        }
        epoll_event events[64];
        const int ready = ::epoll_pwait2(epoll, events, 64, &wait, nullptr);
        for (int e = 0; e < ready; ++e) {
          TConnection& connection = mine[events[e].data.u64];
          char buffer[16384];
          // One read for each event is enough: epoll is level-triggered here, so bytes beyond the
          // buffer make the next wait return at once.
          const ssize_t got = ::recv(connection.Fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            ++failed;
            connection.Waiting = false;
            connection.Due = stop;
            continue;
          }
          connection.Pending.append(buffer, static_cast<std::size_t>(got));
          bool ok = true;
          if (connection.Waiting && Complete(connection.Pending, ok)) {
            if (!ok) {
              ++failed;
            }
            // Must come before Due moves on. A request due at 10 ms, sent at 14 and answered at 15
            // counts as 5000 us, not 1000.
            seen.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - connection.Due)
                    .count()));
            connection.Waiting = false;
            // Adds to the schedule, not to the present time. With a 5 ms interval, a request due
            // at 10 ms and answered at 18 makes the next one due at 15: it goes out at once,
            // already 3 ms late.
            connection.Due += interval;
          }
        }
      }
      for (TConnection& connection : mine) {
        ::close(connection.Fd);
      }
      ::close(epoll);
    });
  }
  // Joined before the latencies are read, as the threads write to them without a lock.
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<std::uint32_t> all;
  for (const auto& mine : latencies) {
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  // Takes the sample at share times size, counted from 0: of 1000 samples, p50 is index 500 and
  // p99 index 990. The minimum keeps the index inside the vector, and no samples give 0.
  const auto at = [&all](double pShare) {
    return all.empty()
               ? 0u
               : all[std::min(all.size() - 1,
                              static_cast<std::size_t>(pShare * static_cast<double>(all.size())))];
  };
  std::printf(
      "requests %zu failed %ld rate %.0f/s p50 %u us p90 %u us p99 %u us p99.9 %u us max %u us\n",
      all.size(), failed.load(), static_cast<double>(all.size()) / seconds, at(0.5), at(0.9),
      at(0.99), at(0.999), all.empty() ? 0u : all.back());
  return failed == 0 ? 0 : 1;
}
