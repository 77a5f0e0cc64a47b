#pragma once

namespace W4 {

// The version of this build of the service, also written into log names.
constexpr const char* SoftphoneVersion = "1.4090.0";

} // namespace W4
