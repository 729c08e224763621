#pragma once
// The file engine's names for headers that only pass it on.
#include <memory>

namespace kova::io_engine {

class Reader;
class Writer;
class Engine;
using EnginePtr = std::shared_ptr<const Engine>;

}  // namespace kova::io_engine
