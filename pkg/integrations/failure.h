#pragma once
// How a failed terminal call is treated by work that may try it again later (the replay of
// pending changes, the pushes): a definite refusal is dropped with a warning, anything else is
// transient and kept for another try.
#include <string>

#include "pkg/errors/errors.h"

namespace kova::integrations {

// True when the terminal answered and would answer the same again: a 4xx status other than 401,
// 403 (the terminal does not take our key), 408 and 429 (it asks to be called again later), a
// result code other than success, or a 200 answer that cannot be read. A list is refused when
// every one of its failures is.
bool Refused(const errors::error& err);

// True for every other failure: no answer (refused or reset connection, time-out, TLS failure,
// cancelled call), a 5xx status, a terminal recorded "Offline", or a failure on our side.
bool Transient(const errors::error& err);

// `err` marked as a definite refusal; its text is unchanged.
errors::error Refusal(errors::error err);

// Whether a terminal's HTTP status other than 200 is a definite refusal.
bool RefusingStatus(int status);

}  // namespace kova::integrations
