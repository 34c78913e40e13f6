/*
 * Builds errors that carry their kind beside the text, so callers can test the kind without
 * comparing strings.
 */
#include "base/error.h"

namespace vorn {

std::string_view kindText(ErrKind k) {
  switch (k) {
    case ErrKind::NotFound: return kNotFoundText;
    case ErrKind::Conflict: return kConflictText;
    case ErrKind::Forbidden: return kForbiddenText;
    // Plain has no sentinel text, so it yields an empty view.
    case ErrKind::Plain: break;
  }
  return {};
}

Error kindError(ErrKind k) { return Error(std::string(kindText(k)), k); }

Error kindError(ErrKind k, std::string_view detail) {
  std::string t(kindText(k));
  t += ": ";
  t += detail;
  return Error(std::move(t), k);
}

}  // namespace vorn
