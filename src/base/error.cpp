#include "base/error.h"

namespace vorn {

std::string_view kind_text(ErrKind k) {
  switch (k) {
    case ErrKind::NotFound: return kNotFoundText;
    case ErrKind::Conflict: return kConflictText;
    case ErrKind::Forbidden: return kForbiddenText;
    case ErrKind::Plain: break;
  }
  return {};
}

Error kind_error(ErrKind k) { return Error(std::string(kind_text(k)), k); }

Error kind_error(ErrKind k, std::string_view detail) {
  std::string t(kind_text(k));
  t += ": ";
  t += detail;
  return Error(std::move(t), k);
}

}  // namespace vorn
