// Account and callee options as a request's "args" bring them: the input is
// the JSON text of the arguments, converted to the method's parameter as the
// object framework does it for "account" and "dial".

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "W4AccountOptions.h"
#include "W4BaseAPI.h"
#include "W4CalleeOptions.h"
#include "W4Json.h"

namespace {

template <typename Options>
void parse(const char* method, const W4::Variant& argument) {
    try {
        const W4::Result<Options> options = W4::Detail::ArgumentOf<W4::Result<Options>>::convert(method, argument);
        std::ostringstream line;
        if (options.status().isSuccess() && options.hasValue())
            line << options.get();
        else
            line << options.status().details();
    } catch (const std::exception&) {
        // An argument that is not a map: the service answers with an error.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    W4::VariantMap map;
    try {
        map = W4::Json::decode(std::string(reinterpret_cast<const char*>(data), size));
    } catch (...) {
        return 0;
    }
    const W4::Variant whole(map);
    parse<W4::Options::Account>("account", whole);
    parse<W4::Options::Callee>("dial", whole);
    // Each member on its own too, as a nested value would arrive.
    for (const auto& member : map) {
        parse<W4::Options::Account>("account", member.second);
        parse<W4::Options::Callee>("dial", member.second);
    }
    return 0;
}
