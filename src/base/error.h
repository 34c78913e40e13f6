// Error values and the result type used across units; nothing is thrown
// across unit boundaries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorn {

// The three kinds callers tell apart; every other failure is Plain.
enum class ErrKind { Plain, NotFound, Conflict, Forbidden };

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrKind kind = ErrKind::Plain)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrKind kind() const { return kind_; }
  bool is(ErrKind k) const { return kind_ == k && k != ErrKind::Plain; }

  // "context" + cause text; the kind travels with the wrap chain.
  Error wrap(std::string_view context) const {
    std::string t(context);
    t += text_;
    return Error(std::move(t), kind_);
  }

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::Plain;
};

// Sentinel texts of the kinds.
inline constexpr std::string_view kNotFoundText = "记录不存在";
inline constexpr std::string_view kConflictText = "记录冲突";
inline constexpr std::string_view kForbiddenText = "无权访问该记录";

std::string_view kindText(ErrKind k);

// The bare sentinel of a kind ("记录冲突").
Error kindError(ErrKind k);
// A kind with a detail: "<kind text>: <detail>", recognised as the kind.
Error kindError(ErrKind k, std::string_view detail);

inline Error errNotFound() { return kindError(ErrKind::NotFound); }
inline Error errConflict() { return kindError(ErrKind::Conflict); }

// Value or error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : e_(std::move(e)) {}  // NOLINT
  static Status success() { return {}; }
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace vorn
