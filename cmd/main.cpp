// The Kova management server.
#include "pkg/config/config.h"
#include "pkg/config/stdlog.h"

int main() {
  using namespace kova;
  if (auto err = config::Load()) {
    config::StdLog(config::ProcessingError(err));
    return 1;
  }
  config::StdLog(config::String(config::Env()) + "\n");
  return 0;
}
