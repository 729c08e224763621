/*
 * Maps numeric error codes to their symbolic names through one switch, with no state and no
 * allocation. Each result is a string literal, so a caller may keep the pointer for the life of
 * the program and must not free it.
 */
#include "tools/devdb/errors.h"

namespace kova::tools::devdb {

const char* CodeName(int code) {
  switch (code) {
    case 2: return "BadValue";
    case 9: return "FailedToParse";
    case 11: return "UserNotFound";
    case 13: return "Unauthorized";
    case 14: return "TypeMismatch";
    case 15: return "Overflow";
    case 18: return "AuthenticationFailed";
    case 20: return "IllegalOperation";
    case 26: return "NamespaceNotFound";
    case 27: return "IndexNotFound";
    case 28: return "PathNotViable";
    case 43: return "CursorNotFound";
    case 50: return "MaxTimeMSExpired";
    case 56: return "EmptyFieldName";
    case 59: return "CommandNotFound";
    case 66: return "ImmutableField";
    case 67: return "CannotCreateIndex";
    case 72: return "InvalidOptions";
    case 73: return "InvalidNamespace";
    case 85: return "IndexOptionsConflict";
    case 86: return "IndexKeySpecsConflict";
    case 260: return "InvalidResumeToken";
    case 280: return "ChangeStreamFatalError";
    case 286: return "ChangeStreamHistoryLost";
    case 11000: return "DuplicateKey";
    case 51003: return "UserAlreadyExists";
    // A code without a case above, 0 included, yields this shared name instead of a null pointer,
    // so the result can be used unchecked.
    default: return "Location";
  }
}

}  // namespace kova::tools::devdb
