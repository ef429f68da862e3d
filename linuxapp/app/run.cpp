#include "app/run.h"

namespace orvane {

Status run(std::span<const std::string> /*args*/) { return {}; }

}  // namespace orvane
