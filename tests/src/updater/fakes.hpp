/*
 * Replaces time, sleeping and HTTP downloads with scripted objects, so that updater tests need
 * neither real waits nor a network. Sleeping is what moves time: the sleeper shares the test's
 * clock, so a wait of 1800 s returns at once and later readings of the clock include it. A client
 * passes the URL to a callback set by the test, and the response from it yields its pieces read by
 * read.
 */
#pragma once
// Clock, sleeper and neighbouring services for driving the updater in
// milliseconds.
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "src/updater/updater.hpp"

namespace updater_test {

using namespace std::chrono_literals;

class FakeClock : public libquillmar::updater::Clock {
 public:
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point now() override { return t; }
};

// Records every sleep and moves the fake clock on by it.
class FakeSleeper : public libquillmar::updater::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  std::vector<std::chrono::nanoseconds> sleeps;
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    clock_.t += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  // Not owned, so the clock must outlive the sleeper.
  FakeClock& clock_;
};

// A response whose body comes in the given pieces; an error text, if set,
// comes after them instead of the end.
class FakeResponse : public libquillmar::updater::DownloadResponse {
 public:
  FakeResponse(int status, std::deque<std::string> pieces, std::string error = {})
      : status_(status), pieces_(std::move(pieces)), error_(std::move(error)) {}
  int status() const override { return status_; }
  // A read stays within the front piece: 20000 bytes read with a size of 8192 come as 8192, 8192
  // and 3616. Pieces must not be empty, since the 0 returned for one looks like the end.
  sys::Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (max_request) *max_request = std::max(*max_request, size);
    if (pieces_.empty()) {
      if (!error_.empty()) return sys::fail(error_);
      return 0;
    }
    std::string& front = pieces_.front();
    std::size_t n = std::min(size, front.size());
    front.copy(buffer, n);
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return n;
  }
  std::size_t* max_request = nullptr;  // largest read asked for, when set

 private:
  int status_;
  std::deque<std::string> pieces_;
  std::string error_;
};

class FakeClient : public libquillmar::updater::DownloadClient {
 public:
  // Must be set before get() is called; an empty std::function throws.
  std::function<std::expected<std::unique_ptr<libquillmar::updater::DownloadResponse>,
                              libquillmar::updater::DownloadFailure>(const std::string&)>
      answer;
  std::vector<std::string>* urls = nullptr;
  std::expected<std::unique_ptr<libquillmar::updater::DownloadResponse>, libquillmar::updater::DownloadFailure> get(
      const std::string& url) override {
    if (urls) urls->push_back(url);
    return answer(url);
  }
};

// Sets access and modification time alike, on a link itself and not its target. A time 1.5 s after
// the epoch becomes tv_sec 1 and tv_nsec 500000000.
inline void set_mtime(const std::string& path, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace updater_test
