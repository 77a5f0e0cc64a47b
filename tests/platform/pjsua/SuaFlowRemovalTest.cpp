// In a REGISTER that binds a Contact, a removal (expires=0) names the Contact
// by its URI only: +sip.instance and reg-id would have a registrar that
// keeps a binding per flow remove the binding the same REGISTER makes. An
// un-REGISTER keeps them, and other requests are left alone.
#include "W4SuaRegContact.h"

#include <gtest/gtest.h>

#include <pjsip.h>

#include <string>
#include <vector>

namespace {

const char* const Flow = ";reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000a30f0000>\"";

struct Form {
    const char* name;
    const char* method;
    // The request's Contact headers and its Expires header ("" for none).
    std::string contacts;
    const char* expires;
    // Whether the flow's parameters leave the removals.
    bool stripped;
};

void PrintTo(const Form& form, std::ostream* os) {
    *os << form.name;
}

std::string request(const Form& form) {
    return std::string(form.method) + " sip:registrar.test SIP/2.0\r\n" +
           "Via: SIP/2.0/TCP 10.9.0.2:5060;branch=z9hG4bK-w4flow\r\n" +
           "From: <sip:alice@registrar.test>;tag=1\r\nTo: <sip:alice@registrar.test>\r\n" +
           "Call-ID: w4flow\r\nCSeq: 2 " + form.method + "\r\n" + form.contacts +
           (*form.expires ? std::string("Expires: ") + form.expires + "\r\n" : std::string()) +
           "Content-Length: 0\r\n\r\n";
}

const std::string NewContact = "Contact: <sip:alice@10.9.0.2:40001;transport=TCP;ob>" + std::string(Flow) + "\r\n";
const std::string OldRemoval =
    "Contact: <sip:alice@10.9.0.1:40000;transport=TCP;ob>;expires=0" + std::string(Flow) + "\r\n";

class SuaFlowRemovalBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(PJ_SUCCESS, pj_init());
        pj_caching_pool_init(&s_cache, nullptr, 0);
        ASSERT_EQ(PJ_SUCCESS, pjsip_endpt_create(&s_cache.factory, "flow", &s_endpoint));
    }
    static void TearDownTestSuite() {
        pjsip_endpt_destroy(s_endpoint);
        pj_caching_pool_destroy(&s_cache);
        pj_shutdown();
    }
    static pj_caching_pool s_cache;
    static pjsip_endpoint* s_endpoint;
};

pj_caching_pool SuaFlowRemovalBase::s_cache;
pjsip_endpoint* SuaFlowRemovalBase::s_endpoint = nullptr;

class SuaFlowRemoval : public SuaFlowRemovalBase, public ::testing::WithParamInterface<Form> {};

TEST_P(SuaFlowRemoval, ARemovalBesideABindingNamesItsUriOnly) {
    const Form form = GetParam();
    pj_pool_t* pool = pjsip_endpt_create_pool(s_endpoint, "msg", 4000, 4000);
    std::string text = request(form);
    pjsip_parser_err_report errors;
    pj_list_init(&errors);
    pjsip_msg* msg = pjsip_parse_msg(pool, &text[0], text.size(), &errors);
    ASSERT_NE(nullptr, msg) << text;
    EXPECT_EQ(form.stripped, w4sua_reg_contact_strip_removals(msg));
    char printed[4000];
    const pj_ssize_t length = pjsip_msg_print(msg, printed, sizeof printed);
    ASSERT_GT(length, 0);
    const std::string out(printed, static_cast<std::size_t>(length));
    // Each Contact line of the result, with whether it names the flow.
    bool removalNamesFlow = false, bindingNamesFlow = false;
    for (std::size_t at = out.find("\r\nContact:"); at != std::string::npos; at = out.find("\r\nContact:", at + 1)) {
        const std::string line = out.substr(at + 2, out.find("\r\n", at + 2) - at - 2);
        const bool flow = line.find("reg-id") != std::string::npos || line.find("+sip.instance") != std::string::npos;
        (line.find("expires=0") != std::string::npos ? removalNamesFlow : bindingNamesFlow) |= flow;
        // The URI and the expiry stay as they were.
        EXPECT_NE(std::string::npos, line.find("<sip:alice@10.9.0.")) << line;
    }
    EXPECT_EQ(!form.stripped && form.contacts.find("expires=0;reg-id") != std::string::npos, removalNamesFlow) << out;
    // A Contact that binds keeps them.
    EXPECT_EQ(form.contacts != OldRemoval, bindingNamesFlow) << out;
    pj_pool_release(pool);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SuaFlowRemoval,
    ::testing::Values(
        // pjsip's registration after its Contact changed: the new Contact
        // and the old one's removal.
        Form{"BindingAndRemoval", "REGISTER", NewContact + OldRemoval, "3600", true},
        Form{"RemovalFirst", "REGISTER", OldRemoval + NewContact, "3600", true},
        // No Expires header: the new Contact still asks for a binding.
        Form{"BindingWithoutExpires", "REGISTER", NewContact + OldRemoval, "", true},
        // Expires 0 in the header, but the new Contact asks for time.
        Form{"BindingWithItsOwnExpiry",
             "REGISTER",
             "Contact: <sip:alice@10.9.0.2:40001;transport=TCP;ob>;expires=3600" + std::string(Flow) + "\r\n" +
                 OldRemoval,
             "0", true},
        // An un-REGISTER: every Contact a removal, each naming the flow.
        Form{"Unregister", "REGISTER",
             "Contact: <sip:alice@10.9.0.2:40001;transport=TCP;ob>" + std::string(Flow) + "\r\n" + OldRemoval, "0",
             false},
        Form{"RemovalOnly", "REGISTER", OldRemoval, "3600", false},
        Form{"BindingOnly", "REGISTER", NewContact, "3600", false},
        Form{"NotARegister", "OPTIONS", NewContact + OldRemoval, "3600", false}),
    [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// Once the registrar accepted a Contact of the account, a REGISTER removes
// exactly that one: the removals the registration client made from its own
// (stale) Contacts leave, the accepted Contact is removed by its URI beside
// another binding, not at all when it is bound again, and with its flow in
// an un-REGISTER.
struct Accepted {
    const char* name;
    std::string contacts;
    const char* expires;
    // The Contact lines expected, in order.
    std::vector<std::string> lines;
};

void PrintTo(const Accepted& form, std::ostream* os) {
    *os << form.name;
}

const std::string AcceptedContact = "<sip:alice@10.9.0.2:40001;transport=TCP;ob>" + std::string(Flow);
const std::string Live = "Contact: <sip:alice@10.9.0.2:40002;transport=TCP;ob>" + std::string(Flow) + "\r\n";
const std::string Stale = "Contact: <sip:alice@10.9.0.1:39999;transport=TCP;ob>;expires=0" + std::string(Flow) + "\r\n";

class SuaFlowRemovalOfAccepted : public SuaFlowRemovalBase, public ::testing::WithParamInterface<Accepted> {};

TEST_P(SuaFlowRemovalOfAccepted, TheRegisterRemovesWhatTheRegistrarLastAccepted) {
    const Accepted& form = GetParam();
    pj_pool_t* pool = pjsip_endpt_create_pool(s_endpoint, "msg", 4000, 4000);
    std::string text = request(Form{form.name, "REGISTER", form.contacts, form.expires, false});
    pjsip_parser_err_report errors;
    pj_list_init(&errors);
    pjsip_msg* msg = pjsip_parse_msg(pool, &text[0], text.size(), &errors);
    ASSERT_NE(nullptr, msg) << text;
    w4sua_reg_contact_rewrite_removals(pool, msg, AcceptedContact);
    char printed[4000];
    const pj_ssize_t length = pjsip_msg_print(msg, printed, sizeof printed);
    ASSERT_GT(length, 0);
    const std::string out(printed, static_cast<std::size_t>(length));
    std::vector<std::string> lines;
    for (std::size_t at = out.find("\r\nContact:"); at != std::string::npos; at = out.find("\r\nContact:", at + 1))
        lines.push_back(out.substr(at + 2, out.find("\r\n", at + 2) - at - 2));
    EXPECT_EQ(form.lines, lines) << out;
    pj_pool_release(pool);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SuaFlowRemovalOfAccepted,
    ::testing::Values(
        // After a change: the live connection bound, the client's stale
        // removal replaced by the accepted Contact's, by its URI.
        Accepted{"ChangeWithStaleRemoval", Live + Stale, "3600",
                 {Live.substr(0, Live.size() - 2), "Contact: <sip:alice@10.9.0.2:40001;transport=TCP;ob>;expires=0"}},
        Accepted{"ChangeWithoutRemoval", Live, "3600",
                 {Live.substr(0, Live.size() - 2), "Contact: <sip:alice@10.9.0.2:40001;transport=TCP;ob>;expires=0"}},
        // A refresh of the accepted Contact removes nothing.
        Accepted{"Refresh", "Contact: " + AcceptedContact + "\r\n" + Stale, "3600", {"Contact: " + AcceptedContact}},
        // An un-REGISTER naming a stale Contact removes the accepted one,
        // flow included.
        Accepted{"Unregister", "Contact: <sip:alice@10.9.0.1:39999;transport=TCP;ob>" + std::string(Flow) + "\r\n",
                 "0",
                 {"Contact: <sip:alice@10.9.0.2:40001;transport=TCP;ob>;expires=0" + std::string(Flow)}},
        // A removal of everything is left as it is.
        Accepted{"Star", "Contact: *\r\n", "0", {"Contact: *"}}),
    [](const ::testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

} // namespace
