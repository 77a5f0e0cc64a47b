// Requests of a remote party that would set up or change something without
// the client: a REFER inside an accepted call, an INVITE with Replaces, a
// SUBSCRIBE, an unsolicited message-summary NOTIFY, and a 3xx answer to a
// call the client placed. Each is refused (or not followed), no request
// reaches the target it names, and the client's call goes on unchanged.
// The caller is a SIP peer of the test's own on the registrar's address.
#include "W4CallServiceFixture.h"
#include "W4RawSipPeer.h"
#include "W4RtpCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::RawSipPeer;
using W4Test::SipMessage;
using W4Test::SippPeer;
using W4Test::TempDir;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Rig registers alice with a SippPeer registrar and then stops it. It keeps two ports: the one the
// service put in its REGISTER Contact, and the registrar's own SIP port, which the tests then bind
// with a RawSipPeer acting as the caller.
struct Rig {
    // The environment map is handed to CallService unchanged; it is empty unless a test sets
    // variables, such as the audio control socket.
    explicit Rig(std::map<std::string, std::string> environment = {})
        : registrar(dir.str(), "registrar"), service(std::string(), environment) {
        // If the registrar does not start, the constructor leaves account empty and both ports at
        // 0, which each test checks before going on.
        if (!W4Test::startRegistrar(registrar))
            return;
        // registeredAccount needs the phone handle created here, so these two steps must stay in
        // this order.
        phone = service.phone();
        account = service.registeredAccount(phone, "alice", registrar.address());
        std::smatch contact;
        const std::string reg = registrar.firstReceived("REGISTER ");
        if (std::regex_search(reg, contact, std::regex(R"(Contact: <sip:alice@127\.0\.0\.1:(\d+))")))
            servicePort = std::stoul(contact[1]);
        // The port is read before stop() so the caller peer can later bind the address the service
        // registered against.
        registrarPort = registrar.sipPort();
        registrar.stop();
    }

    // Members are built in declaration order, and registrar's initializer calls dir.str(). So dir
    // must stay declared before registrar.
    TempDir dir;
    SippPeer registrar;
    CallService service;
    std::string phone;
    std::string account;
    // 0 marks that no Contact port was found in the REGISTER.
    unsigned servicePort = 0;
    unsigned registrarPort = 0;
};

// The branch always starts with the z9hG4bK cookie RFC 3261 requires. Distinct suffixes keep
// transactions apart, while reusing one suffix puts a message in an existing transaction, as the
// ACK of a refused INVITE does.
std::string via(const RawSipPeer& peer, const std::string& branch) {
    return "Via: SIP/2.0/UDP " + peer.address() + ";branch=z9hG4bK" + branch + ";rport\n";
}

// This builds an IPv4 offer with PCMU as payload 0 and telephone-event as payload 101 on the given
// port. For example, sdp(4000) yields "m=audio 4000 RTP/AVP 0 101".
std::string sdp(unsigned rtpPort) {
    return "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " + std::to_string(rtpPort) +
           " RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";
}

// The URI inside the Contact header's angle brackets.
std::string contactUri(const SipMessage& message) {
    // If the header is missing a bracket, the whole value is returned.
    const std::string value = message.header("Contact");
    const size_t open = value.find('<');
    const size_t close = value.find('>');
    if (open == std::string::npos || close == std::string::npos)
        return value;
    return value.substr(open + 1, close - open - 1);
}

// An established call from the caller peer, accepted by the client.
struct Dialog {
    // callId and fromTag are fixed for the caller's side. establish fills toTag, target and call.
    // cseq counts the caller's INVITEs, starting from the initial one at 1.
    std::string callId = "remote-call-1@127.0.0.1";
    std::string fromTag = "caller-tag-1";
    std::string toTag;
    std::string target;
    std::string call;
    unsigned cseq = 1;

    // These lines end in "\n" so they can be joined straight into a request.
    std::string from(const RawSipPeer& peer) const {
        return "From: <sip:caller@" + peer.address() + ">;tag=" + fromTag + "\n";
    }
    std::string to() const { return "To: <sip:alice@127.0.0.1>;tag=" + toTag + "\n"; }
};

// establish sends an INVITE from the caller, waits for the service to report it and accepts it
// through the API. It then waits up to 10 s for the 200 OK to CSeq 1 INVITE and ACKs it at the
// Contact the 200 named. Any failed step returns false.
bool establish(Rig& rig, RawSipPeer& caller, unsigned rtpPort, Dialog& dialog) {
    const std::string ruri = "sip:alice@127.0.0.1:" + std::to_string(rig.servicePort);
    caller.send(rig.servicePort, "INVITE " + ruri + " SIP/2.0\n" + via(caller, "inv1") + "Max-Forwards: 70\n" +
                                     dialog.from(caller) + "To: <sip:alice@127.0.0.1>\nCall-ID: " + dialog.callId +
                                     "\nCSeq: 1 INVITE\nContact: <sip:caller@" + caller.address() +
                                     ">\nContent-Type: application/sdp\nContent-Length: @\n\n" + sdp(rtpPort));
    // An empty handle means the INVITE never surfaced as an incoming call, and establish fails
    // without posting accept.
    dialog.call = rig.service.incomingCall(rig.account);
    if (dialog.call.empty() || rig.service.post(dialog.call, "accept") != "true")
        return false;
    SipMessage ok;
    if (!caller.waitFor(ok, seconds(10),
                        [](const SipMessage& m) { return m.code() == 200 && m.header("CSeq") == "1 INVITE"; }))
        return false;
    // Every later in-dialog request carries this To tag through dialog.to(); without it, the
    // service would not match them to the call.
    dialog.toTag = ok.parameter("To", "tag");
    // The 200's Contact is the remote target, the Request-URI of the ACK, the REFER, the
    // re-INVITEs and the BYE.
    dialog.target = contactUri(ok);
    caller.send(rig.servicePort, "ACK " + dialog.target + " SIP/2.0\n" + via(caller, "ack1") +
                                     "Max-Forwards: 70\n" + dialog.from(caller) + dialog.to() +
                                     "Call-ID: " + dialog.callId + "\nCSeq: 1 ACK\nContent-Length: 0\n\n");
    // Success needs both a To tag and the service's own view that the call is accepted.
    return !dialog.toTag.empty() && rig.service.inState(dialog.call, "accepted");
}

// Each case holds a name for SCOPED_TRACE, a builder for the request text, whether the caller
// sends it inside the dialog, and the CSeq value its final answer is matched by.
struct Case {
    const char* name;
    // The request, sent from the third party's peer or inside the dialog.
    std::function<std::string(const Dialog&, const RawSipPeer& caller, const RawSipPeer& third, unsigned servicePort,
                              unsigned malloryPort)>
        request;
    // true selects the caller peer as sender; false selects the third peer.
    bool inDialog;
    std::string cseq;
};

} // namespace

TEST(RemoteRequests, RefusedWhileTheAcceptedCallGoesOn) {
    Rig rig;
    ASSERT_FALSE(rig.account.empty()) << rig.service.logText();
    ASSERT_NE(0u, rig.servicePort);
    // The caller binds the stopped registrar's port, so its requests come from the address alice
    // registered with.
    RawSipPeer caller(rig.registrarPort);
    // media only provides a port for the caller's offer; nothing is read from it.
    RawSipPeer media;
    RawSipPeer third;
    // mallory never sends. It is the target the REFER and the 302 name, and it must receive
    // nothing.
    RawSipPeer mallory;
    ASSERT_TRUE(caller.bound() && media.bound() && third.bound() && mallory.bound());
    Dialog dialog;
    ASSERT_TRUE(establish(rig, caller, media.port(), dialog)) << rig.service.logText();

    const Case cases[] = {
        {"REFER inside the call",
         [](const Dialog& d, const RawSipPeer& c, const RawSipPeer&, unsigned, unsigned mp) {
             // The REFER uses CSeq 2, between the initial INVITE's 1 and the closing BYE's 3, and
             // its Refer-To points at mallory's port.
             return "REFER " + d.target + " SIP/2.0\n" + via(c, "refer2") + "Max-Forwards: 70\n" + d.from(c) +
                    d.to() + "Call-ID: " + d.callId + "\nCSeq: 2 REFER\nContact: <sip:caller@" + c.address() +
                    ">\nRefer-To: <sip:mallory@127.0.0.1:" + std::to_string(mp) +
                    ">\nReferred-By: <sip:caller@127.0.0.1>\nContent-Length: 0\n\n";
         },
         true, "2 REFER"},
        {"INVITE with Replaces naming the call",
         [](const Dialog& d, const RawSipPeer&, const RawSipPeer& t, unsigned sp, unsigned) {
             // The Replaces header names the established dialog by its Call-ID, to-tag and
             // from-tag, while the INVITE itself comes from the third peer in a dialog of its own.
             return "INVITE sip:alice@127.0.0.1:" + std::to_string(sp) + " SIP/2.0\n" + via(t, "rep1") +
                    "Max-Forwards: 70\nFrom: <sip:mallory@" + t.address() +
                    ">;tag=third-1\nTo: <sip:alice@127.0.0.1>\nCall-ID: third-call-1@127.0.0.1\nCSeq: 1 INVITE\n"
                    "Contact: <sip:mallory@" +
                    t.address() + ">\nReplaces: " + d.callId + ";to-tag=" + d.toTag + ";from-tag=" + d.fromTag +
                    "\nContent-Type: application/sdp\nContent-Length: @\n\n" + sdp(t.port() + 2);
         },
         false, "1 INVITE"},
        {"SUBSCRIBE to presence",
         [](const Dialog&, const RawSipPeer&, const RawSipPeer& t, unsigned sp, unsigned) {
             // The SUBSCRIBE is out of dialog, with a fresh Call-ID and tag.
             return "SUBSCRIBE sip:alice@127.0.0.1:" + std::to_string(sp) + " SIP/2.0\n" + via(t, "sub1") +
                    "Max-Forwards: 70\nFrom: <sip:mallory@" + t.address() +
                    ">;tag=third-2\nTo: <sip:alice@127.0.0.1>\nCall-ID: third-sub-1@127.0.0.1\nCSeq: 1 SUBSCRIBE\n"
                    "Contact: <sip:mallory@" +
                    t.address() + ">\nEvent: presence\nExpires: 60\nAccept: application/pidf+xml\nContent-Length: 0\n\n";
         },
         false, "1 SUBSCRIBE"},
        {"NOTIFY of waiting messages nobody subscribed to",
         [](const Dialog&, const RawSipPeer&, const RawSipPeer& t, unsigned sp, unsigned) {
             // The NOTIFY carries a message-summary body under its own Call-ID, matching no
             // subscription the client made.
             return "NOTIFY sip:alice@127.0.0.1:" + std::to_string(sp) + " SIP/2.0\n" + via(t, "mwi1") +
                    "Max-Forwards: 70\nFrom: <sip:mallory@" + t.address() +
                    ">;tag=third-3\nTo: <sip:alice@127.0.0.1>\nCall-ID: third-mwi-1@127.0.0.1\nCSeq: 1 NOTIFY\n"
                    "Contact: <sip:mallory@" +
                    t.address() +
                    ">\nEvent: message-summary\nSubscription-State: active\n"
                    "Content-Type: application/simple-message-summary\nContent-Length: @\n\nMessages-Waiting: yes\n";
         },
         false, "1 NOTIFY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the REFER uses the caller; every other case comes from the third peer.
        RawSipPeer& sender = c.inDialog ? caller : third;
        ASSERT_TRUE(sender.send(rig.servicePort,
                                c.request(dialog, caller, third, rig.servicePort, mallory.port())));
        SipMessage answer;
        // Provisional answers are skipped. The wait ends on the first final answer whose CSeq
        // equals the case's value, or after 5 s.
        ASSERT_TRUE(sender.waitFor(answer, seconds(5), [&](const SipMessage& m) {
            return m.code() >= 200 && m.header("CSeq") == c.cseq;
        })) << rig.service.logText();
        // Any code of 300 or above counts as refused.
        EXPECT_GE(answer.code(), 300) << answer.text;
        // A non-2xx final answer to an INVITE is ACKed in the INVITE's transaction, so the ACK
        // reuses branch rep1 and takes the To tag the answer added.
        if (c.cseq == "1 INVITE" && answer.code() >= 300)
            sender.send(rig.servicePort, "ACK sip:alice@127.0.0.1:" + std::to_string(rig.servicePort) +
                                             " SIP/2.0\n" + via(third, "rep1") + "Max-Forwards: 70\nFrom: <sip:mallory@" +
                                             third.address() + ">;tag=third-1\nTo: <sip:alice@127.0.0.1>;tag=" +
                                             answer.parameter("To", "tag") +
                                             "\nCall-ID: third-call-1@127.0.0.1\nCSeq: 1 ACK\nContent-Length: 0\n\n");
        // Nothing goes to the target the request named, the caller gets no
        // BYE, and the client's call and events are as they were.
        SipMessage stray;
        // mallory is shared by all cases, so each case waits 1.5 s for anything at all to reach
        // it.
        EXPECT_FALSE(mallory.receive(stray, milliseconds(1500))) << stray.text;
        SipMessage bye;
        // The 200 ms window checks that the client did not end the call the request tried to
        // replace.
        EXPECT_FALSE(caller.waitFor(bye, milliseconds(200), [](const SipMessage& m) { return m.method() == "BYE"; }))
            << bye.text;
        // get returns JSON, so the state string keeps its quotes.
        EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));
        // The Replaces INVITE, in particular, must not show up as a new incoming call.
        EXPECT_EQ("<no event>", rig.service.waitEvent("\"incomingCall\"", milliseconds(100)));
    }
    // Over all four cases, the call's history holds only the two states establish left it in.
    EXPECT_EQ((std::vector<std::string>{"accepting", "accepted"}), rig.service.statesOf(dialog.call));

    // The call itself still works: the caller ends it.
    caller.send(rig.servicePort, "BYE " + dialog.target + " SIP/2.0\n" + via(caller, "bye3") + "Max-Forwards: 70\n" +
                                     dialog.from(caller) + dialog.to() + "Call-ID: " + dialog.callId +
                                     "\nCSeq: 3 BYE\nContent-Length: 0\n\n");
    // finalAnswer yields the final code to CSeq 3 BYE, and 200 shows the dialog still works.
    EXPECT_EQ(200, caller.finalAnswer("3 BYE", seconds(5)));
    EXPECT_TRUE(rig.service.inState(dialog.call, "finished"));
    // 0 is the service's exit code after a normal stop.
    EXPECT_EQ(0, rig.service.stop());
}

TEST(RemoteRequests, RedirectionOfAPlacedCallIsNotFollowed) {
    Rig rig;
    ASSERT_FALSE(rig.account.empty()) << rig.service.logText();
    RawSipPeer callee;
    RawSipPeer mallory;
    ASSERT_TRUE(callee.bound() && mallory.bound());
    // dial places a call to bob at the callee peer's address. unquoted strips the JSON quotes from
    // the returned handle.
    const std::string call = FakeEngineService::unquoted(
        rig.service.post(rig.account, "dial", R"({"username":"bob","domain":")" + callee.address() + "\"}"));
    // rfind from position 0 tests for the prefix, so the handle must start with "call-".
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call;
    SipMessage invite;
    ASSERT_TRUE(callee.waitFor(invite, seconds(10), [](const SipMessage& m) { return m.method() == "INVITE"; }));
    // 302 to mallory, with the headers of the INVITE.
    std::string answer = "SIP/2.0 302 Moved Temporarily\n";
    // Copying these headers makes the 302 answer the client's INVITE transaction; To gets a tag of
    // its own below.
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        answer += std::string(name) + ": " + invite.header(name) + "\n";
    answer += "To: " + invite.header("To") + ";tag=callee-1\nContact: <sip:mallory@" + mallory.address() +
              ">\nContent-Length: 0\n\n";
    // The 302 goes back to the port the INVITE came from.
    ASSERT_TRUE(callee.send(invite.fromPort, answer));

    SipMessage stray;
    // 2 s of silence at mallory shows the Contact in the 302 was not followed.
    EXPECT_FALSE(mallory.receive(stray, seconds(2))) << stray.text;
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            const std::string state = rig.service.get(call, "state");
            // Any of these states counts as the call having ended instead of moving to mallory.
            return state == R"("finished")" || state == R"("failed")" || state == "null" || state == R"("")";
        },
        seconds(10)))
        << rig.service.get(call, "state");
    EXPECT_EQ(0, rig.service.stop());
}

// A re-INVITE inside the accepted call that moves the media to an address
// the call's media cannot use (IPv6, an IPv6 literal under the IPv4 type,
// or a name, the call's media being IPv4) is refused, and RTP goes on to the
// old address with the call up; a re-INVITE to another IPv4 port still moves
// the media there. An offerless re-INVITE whose ACK answers with such an
// address cannot be refused: the call ends with an error naming the cause.
TEST(RemoteRequests, AReInviteToAnAddressTheMediaCannotUseIsRefused) {
    // The default device plays a tone, so that RTP flows without a pause.
    const W4Test::TempDir audio;
    // The socket lives in the temporary directory and reaches the service through
    // W4_AUDIO_CONTROL_SOCKET.
    const std::string control = (audio / "audio.sock").string();
    Rig rig({{"W4_AUDIO_CONTROL_SOCKET", control}});
    // The service creates this socket itself, so the test waits for it to exist before sending
    // commands.
    ASSERT_TRUE(W4Test::waitFor([&] { return boost::filesystem::exists(control); }));
    const std::string list = W4Test::socketCommand(control, "list");
    ASSERT_EQ(0u, list.rfind("ok ", 0)) << list;
    // The text between "ok " and the first colon of the list answer becomes the device in the
    // source command. For example, "ok dev:..." sends "source dev sine:440".
    ASSERT_EQ("ok", W4Test::socketCommand(control, "source " + list.substr(3, list.find(':') - 3) + " sine:440"));
    ASSERT_FALSE(rig.account.empty());
    ASSERT_NE(0u, rig.servicePort);
    RawSipPeer caller(rig.registrarPort);
    // before receives the call's RTP from the start; after is the port every re-INVITE's offer
    // names.
    W4Test::RtpCapture before;
    W4Test::RtpCapture after;
    ASSERT_TRUE(caller.bound() && before.port() && after.port());
    Dialog dialog;
    ASSERT_TRUE(establish(rig, caller, before.port(), dialog)) << rig.service.logText();
    // Ten packets at the first port show media is flowing before any re-INVITE is tried.
    ASSERT_TRUE(W4Test::waitFor([&] { return before.packets().size() >= 10; }, seconds(10))) << "no RTP at first";

    // How the service takes the SDP: refuses the re-INVITE, moves the media,
    // or (an answer in the ACK, which cannot be refused) ends the call with
    // an error that names the cause.
    enum Outcome { Refused, Moves, Ends };
    // A connection prefixed "m-" goes under the m= line while the session-level c= line stays
    // IPv4. offerless sends the SDP in the ACK instead of the INVITE.
    const struct {
        const char* name;
        std::string connection;
        bool offerless;
        Outcome outcome;
    } cases[] = {
        {"IPv6 loopback", "c=IN IP6 ::1", false, Refused},
        {"IPv6 loopback on the media line only", "m-c=IN IP6 ::1", false, Refused},
        {"an IPv6 literal under the IPv4 type", "c=IN IP4 ::1", false, Refused},
        {"a host name", "c=IN IP4 localhost", false, Refused},
        {"another IPv4 port", "c=IN IP4 127.0.0.1", false, Moves},
        {"another IPv4 port in the ACK of an offerless re-INVITE", "c=IN IP4 127.0.0.1", true, Moves},
        {"IPv6 loopback in the ACK of an offerless re-INVITE", "c=IN IP6 ::1", true, Ends},
    };
    // The initial offer's o= version is 1, so the first re-INVITE's offer carries 2, and each
    // later offer is one higher.
    unsigned version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // dialog.cseq starts at 1, so the first case sends "2 INVITE" on branch reinv2.
        const std::string cseq = std::to_string(++dialog.cseq) + " INVITE";
        const std::string branch = "reinv" + std::to_string(dialog.cseq);
        // "m-c=IN IP6 ::1" becomes "c=IN IP6 ::1", placed after the m= line.
        const bool mediaLine = c.connection.rfind("m-", 0) == 0;
        const std::string connection = mediaLine ? c.connection.substr(2) : c.connection;
        const std::string body = "v=0\no=- 1 " + std::to_string(++version) + " IN IP4 127.0.0.1\ns=-\n" +
                                 (mediaLine ? "c=IN IP4 127.0.0.1\n" : connection + "\n") + "t=0 0\nm=audio " +
                                 std::to_string(after.port()) + " RTP/AVP 0 101\n" +
                                 (mediaLine ? connection + "\n" : std::string()) +
                                 "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";
        const std::string withBody = "Content-Type: application/sdp\nContent-Length: @\n\n" + body;
        const std::string noBody = "Content-Length: 0\n\n";
        // An offerless re-INVITE leaves the offer to the service's 2xx, and the caller's answer
        // then rides in the ACK.
        caller.send(rig.servicePort, "INVITE " + dialog.target + " SIP/2.0\n" + via(caller, branch) +
                                         "Max-Forwards: 70\n" + dialog.from(caller) + dialog.to() +
                                         "Call-ID: " + dialog.callId + "\nCSeq: " + cseq + "\nContact: <sip:caller@" +
                                         caller.address() + ">\n" + (c.offerless ? noBody : withBody));
        // A result of 0 is treated as no final answer within 10 s.
        const int answer = caller.finalAnswer(cseq, seconds(10));
        ASSERT_NE(0, answer) << rig.service.logText();
        // A 2xx is ACKed in a transaction of its own, another answer in the
        // INVITE's; the ACK of an offerless re-INVITE's 2xx has the answer.
        caller.send(rig.servicePort, "ACK " + dialog.target + " SIP/2.0\n" +
                                         via(caller, answer < 300 ? branch + "-ack" : branch) +
                                         "Max-Forwards: 70\n" + dialog.from(caller) + dialog.to() +
                                         "Call-ID: " + dialog.callId + "\nCSeq: " + std::to_string(dialog.cseq) +
                                         " ACK\n" + (c.offerless ? withBody : noBody));
        // The baseline is taken now, so packets left from an earlier move to the same port do not
        // count toward the 20 new ones.
        if (c.outcome == Moves) {
            EXPECT_EQ(200, answer);
            const std::size_t moved = after.packets().size();
            EXPECT_TRUE(W4Test::waitFor([&] { return after.packets().size() >= moved + 20; }, seconds(5)))
                << "RTP did not move";
            EXPECT_EQ("\"accepted\"", rig.service.get(dialog.call, "state"));
        } else if (c.outcome == Refused) {
            // Refused means RTP keeps reaching the old port: 20 new packets there within 5 s.
            EXPECT_GE(answer, 300);
            const std::size_t sent = before.packets().size();
            EXPECT_TRUE(W4Test::waitFor([&] { return before.packets().size() >= sent + 20; }, seconds(5)))
                << "RTP stopped";
            EXPECT_EQ("\"accepted\"", rig.service.get(dialog.call, "state"));
        } else {
            // The 2xx was already sent before the ACK's answer arrived, so the code is 200. The
            // service then ends the call itself with a BYE. This case is the table's last, since
            // any case after it would meet a finished call.
            EXPECT_EQ(200, answer);
            SipMessage bye;
            ASSERT_TRUE(caller.waitFor(bye, seconds(10), [](const SipMessage& m) { return m.method() == "BYE"; }))
                << rig.service.logText();
            // The 200 to the BYE copies the BYE's own dialog and transaction headers.
            caller.send(rig.servicePort, "SIP/2.0 200 OK\nVia: " + bye.header("Via") + "\nFrom: " +
                                             bye.header("From") + "\nTo: " + bye.header("To") + "\nCall-ID: " +
                                             bye.header("Call-ID") + "\nCSeq: " + bye.header("CSeq") +
                                             "\nContent-Length: 0\n\n");
            EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(dialog.call, "state") == "\"finished\""; },
                                        seconds(10)));
            const std::string error = rig.service.get(dialog.call, "error");
            // The call's error text must name IPv6 as the cause.
            EXPECT_NE(std::string::npos, error.find("IPv6")) << error;
        }
    }
    EXPECT_EQ(0, rig.service.stop());
}

// An initial INVITE whose offer names an address the call's media cannot
// use is refused 488 before it rings: no provisional answer, and the client
// hears nothing of it.
TEST(RemoteRequests, AnInitialOfferTheMediaCannotUseIsRefusedBeforeItRings) {
    // These are the same unusable addresses the re-INVITE test refuses, now in an initial offer.
    const char* const connections[] = {"c=IN IP6 ::1", "c=IN IP4 ::1", "c=IN IP4 localhost"};
    Rig rig;
    ASSERT_FALSE(rig.account.empty());
    ASSERT_NE(0u, rig.servicePort);
    RawSipPeer caller(rig.registrarPort);
    ASSERT_TRUE(caller.bound());
    unsigned n = 0;
    for (const char* connection : connections) {
        SCOPED_TRACE(connection);
        Dialog dialog;
        // A fresh Call-ID per attempt keeps each answer matched to its own INVITE.
        dialog.callId = "unusable-" + std::to_string(++n) + "@127.0.0.1";
        std::string body = sdp(caller.port() + 2);
        body.replace(body.find("c=IN IP4 127.0.0.1"), 18, connection);
        const std::string ruri = "sip:alice@127.0.0.1:" + std::to_string(rig.servicePort);
        caller.send(rig.servicePort, "INVITE " + ruri + " SIP/2.0\n" + via(caller, "unusable" + std::to_string(n)) +
                                         "Max-Forwards: 70\n" + dialog.from(caller) +
                                         "To: <sip:alice@127.0.0.1>\nCall-ID: " + dialog.callId +
                                         "\nCSeq: 1 INVITE\nContact: <sip:caller@" + caller.address() +
                                         ">\nContent-Type: application/sdp\nContent-Length: @\n\n" + body);
        SipMessage answer;
        // This takes the first response of any code for this Call-ID. A 100 or 180 sent first
        // would fail the 488 check, and that is how "before it rings" is tested.
        ASSERT_TRUE(caller.waitFor(answer, seconds(10), [&](const SipMessage& m) {
            return m.isResponse() && m.header("Call-ID") == dialog.callId;
        }));
        EXPECT_EQ(488, answer.code());
        // An empty handle after 300 ms means the client was never told of the call.
        EXPECT_EQ("", rig.service.incomingCall(rig.account, std::chrono::milliseconds(300)));
    }
}
