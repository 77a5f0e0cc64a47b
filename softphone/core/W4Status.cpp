/*
 * Implements Status, which holds a code, a details text and a credentials-refused flag. what()
 * looks the code up in a lazily built static table, and error() combines that text with the
 * details into the client's error map. print() and operator<< write the code and details for logs.
 */
#include "W4Status.h"

#include <map>

#include "W4Log.h"

namespace W4 {
namespace {

// The table is a function-local static, so it is built on first use and does not depend on the
// initialization order of statics in other files.
const std::map<int32_t, std::string>& texts() {
    static const std::map<int32_t, std::string> table = {
        {0, "Success"},
        {1, "Failure"},
        {2, "SIP Engine is unknown"},
        {3, "SIP Engine is not initialized"},
        {4, "Context Id is not specified"},
        {5, "Some mandatory parameters are absent"},
        {6, "Unknown version"},
        {7, "Version mismatch"},
        {8, "Transport is not created"},
        {9, "Account creation is failed"},
        {10, "Registration is failed"},
        {11, "Deregistration is failed"},
        {12, "Transport creation is failed"},
        {13, "Transport removing is failed"},
        {14, "Account exists in another context"},
        {15, "Call is not found"},
        {16, "Account is not found"},
        {17, "Outcoming call creation is failed"},
        {18, "Username is not specified"},
        {19, "Active call is found"},
        {20, "Wrong capture device is specified"},
        {21, "Wrong playback device is specified"},
        {22, "Unable to set specified audio device"},
        {23, "Capture device is not specified"},
        {24, "Playback device is not specified"},
        {25, "Specified capture device is not found"},
        {26, "Specified playback device is not found"},
        {27, "Unsupported type of specified device"},
        {28, "Unable to mute/unmute specified device"},
        {29, "Unable to set specified volume level"},
        {30, "Unsupported capability"},
        {31, "Unable to set priority of specified codec"},
        {32, "Codec name is not specified"},
        {33, "Codec priority is not specified"},
        {34, "Unsupported DTMF format"},
    };
    return table;
}

// A static string lets what() return a const reference for unknown codes; a reference to a
// temporary would dangle.
const std::string& unknownText() {
    static const std::string text = "Unknown";
    return text;
}

} // namespace

// The default Success status with empty details is what a fresh Result starts with.
Status::Status() : m_code(Success) {
    W4_TRACE_ENTRY("m_code = " << m_code);
}

Status::Status(Code code) : m_code(code) {
    W4_TRACE_ENTRY("code = " << code);
}

Status::Status(Code code, const std::string& details) : m_code(code), m_details(details) {
    W4_TRACE_ENTRY("code = " << code << ", details = " << details);
}

Status::Code Status::code() const {
    W4_TRACE_ENTRY("m_code = " << m_code);
    return m_code;
}

const std::string& Status::details() const {
    W4_TRACE_ENTRY("m_details = " << m_details);
    return m_details;
}

// For example, code 15 gives "Call is not found", while Status::Code(99), being absent from the
// table, gives "Unknown".
const std::string& Status::what() const {
    W4_TRACE_ENTRY("m_code = " << m_code);
    const auto it = texts().find(m_code);
    return it == texts().end() ? unknownText() : it->second;
}

bool Status::isSuccess() const {
    W4_TRACE_ENTRY("m_code = " << m_code);
    return m_code == Success;
}

// Success yields a default JsError. A failure, such as code 16 with details "x", yields
// {"what":"Account is not found","details":"x"}.
JsError Status::error() const {
    W4_TRACE_ENTRY("m_code = " << m_code << ", m_details = " << m_details);
    if (m_code == Success)
        return JsError();
    VariantMap map;
    map["what"] = what();
    map["details"] = m_details;
    return map;
}

// The credentials-refused flag is not written, so two statuses that differ only in that flag print
// alike.
void Status::print(std::ostream& stream) const {
    stream << "code=" << static_cast<int32_t>(m_code) << ", details=\"" << m_details << "\"";
}

std::ostream& operator<<(std::ostream& stream, const Status& status) {
    status.print(stream);
    return stream;
}

} // namespace W4
