// The text of an answer that changes only with a few values, kept ready so
// that a poll costs a comparison instead of an encoding.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

template <typename Key>
class ReadyText {
 public:
  // The text for key; make() runs only when key differs from the last one asked.
  template <typename Make>
  const std::string& get(const Key& key, Make make) {
    if (key_ != key) {
      text_ = make();
      key_ = key;
    }
    return text_;
  }

 private:
  std::optional<Key> key_;
  std::string text_;
};
