/*
 * Checks that ServiceStatus turns a connection state and an error code into text of the form
 * "ConnectionState:X,ErrorCode:Y" and reads such text back. The parse cases show that each field
 * which fails leaves its value Unknown while the other may still be read. The round-trip test
 * pairs every state with every code. The last test checks that the ServiceStatus signal sends
 * exactly this text on the "ServiceStatus" channel.
 */
#include <gtest/gtest.h>

#include "W4ServiceStatus.h"
#include "W4Signals.h"

using W4::ServiceStatus;
using State = W4::ServiceStatus::ConnectionState;
using Error = W4::ServiceStatus::ErrorCode;

TEST(ServiceStatusTest, ParsesTexts) {
    struct Case {
        std::string text;
        State::Value state;
        Error::Value error;
    };
    // Per these cases, parsing is exact and case-sensitive, with no trimming. Text with no comma,
    // or with the two fields swapped, yields Unknown for both. A stray space before a field, or an
    // extra third field, spoils only the field it touches.
    const Case cases[] = {
        {"ConnectionState:Waiting,ErrorCode:Success", State::Waiting, Error::Success},
        {"ConnectionState:Connected,ErrorCode:NoVDISession", State::Connected, Error::NoVDISession},
        {"ConnectionState:Unknown,ErrorCode:Validation", State::Unknown, Error::Validation},
        {"ConnectionState:Waiting,ErrorCode:Socket", State::Waiting, Error::Socket},
        {"ConnectionState:Waiting", State::Unknown, Error::Unknown},
        {"", State::Unknown, Error::Unknown},
        {"ConnectionState:Waiting,", State::Waiting, Error::Unknown},
        {",ErrorCode:Success", State::Unknown, Error::Success},
        {"ConnectionState:Waiting,ErrorCode:Success,more", State::Waiting, Error::Unknown},
        {" ConnectionState:Waiting,ErrorCode:Success", State::Unknown, Error::Success},
        {"connectionstate:waiting,ErrorCode:Success", State::Unknown, Error::Success},
        {"ErrorCode:Success,ConnectionState:Waiting", State::Unknown, Error::Unknown},
        {"ConnectionState:Waiting, ErrorCode:Success", State::Waiting, Error::Unknown},
    };
    for (const Case& c : cases) {
        const ServiceStatus status = ServiceStatus::fromString(c.text);
        EXPECT_EQ(c.state, static_cast<State::Value>(status.connectionState())) << c.text;
        EXPECT_EQ(c.error, static_cast<Error::Value>(status.error())) << c.text;
        // A status is valid only when neither its state nor its error is Unknown, so the empty
        // text and the default status are both invalid.
        EXPECT_EQ(c.state != State::Unknown && c.error != Error::Unknown, status.isValid()) << c.text;
    }
}

TEST(ServiceStatusTest, TextsRoundTrip) {
    EXPECT_EQ("ConnectionState:Unknown,ErrorCode:Unknown", ServiceStatus().toString());
    EXPECT_FALSE(ServiceStatus().isValid());
    const std::string states[] = {"ConnectionState:Unknown", "ConnectionState:Waiting", "ConnectionState:Connected"};
    const std::string errors[] = {"ErrorCode:Unknown", "ErrorCode:Success", "ErrorCode:Socket",
                                  "ErrorCode:Validation", "ErrorCode:NoVDISession"};
    // The loop indices are cast straight to enum values, so this relies on the enums running 0..2
    // and 0..4 in the same order as the two string arrays.
    for (int s = 0; s < 3; ++s) {
        for (int e = 0; e < 5; ++e) {
            const ServiceStatus status(static_cast<State::Value>(s), static_cast<Error::Value>(e));
            EXPECT_EQ(states[s] + "," + errors[e], status.toString());
            const ServiceStatus parsed = ServiceStatus::fromString(status.toString());
            EXPECT_EQ(s, static_cast<State::Value>(parsed.connectionState()));
            EXPECT_EQ(e, static_cast<Error::Value>(parsed.error()));
        }
    }
}

TEST(ServiceStatusTest, SignalCarriesTheText) {
    auto message = W4::Signal::ServiceStatus::create(ServiceStatus(State::Connected, Error::NoVDISession));
    EXPECT_EQ(W4::ChannelMessage::Channel{"ServiceStatus"}, message->channel());
    EXPECT_EQ("ConnectionState:Connected,ErrorCode:NoVDISession", message->message());
    // 25 characters for the state field, 1 for the comma and 22 for the error field make 48, so no
    // terminator or padding is sent.
    EXPECT_EQ(48u, message->message().size());
}
