// The text of an answer that changes only with a few values, kept ready so
// that a poll costs a comparison instead of an encoding. Shared by the
// threads that answer (not thread-local: under MinGW's threads a thread-local
// with a destructor can corrupt the heap when its thread ends).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

template <typename Key>
class ReadyText {
 public:
  // The text for key; make() runs only when key differs from the last one asked.
  template <typename Make>
  std::string get(const Key& key, Make make) {
    std::lock_guard lock(mu_);
    if (key_ != key) {
      text_ = make();
      key_ = key;
    }
    return text_;
  }

 private:
  std::mutex mu_;
  std::optional<Key> key_;
  std::string text_;
};
