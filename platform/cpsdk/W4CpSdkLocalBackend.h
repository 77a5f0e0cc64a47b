// The in-process back end: keeps accounts, conversations and reporters, and
// answers as a SIP peer would, from outcomes a test scripts through the
// control socket. Test control commands (texts may hold blanks at the end):
//
//   outcome USER registered | failed CODE TEXT | rejected CODE TEXT | none
//                 how the registration of USER's accounts ends from now on
//                 (registered by default; failed reports "waiting to retry",
//                 rejected reports "unregistered", none never answers)
//   status USER STATUS CODE [TEXT]   a status report of USER's last account
//   account-error USER TEXT          an error report of USER's last account
//   incoming USER CALLER [secure]    a call to USER's last enabled account,
//                                    with encryption offered when "secure";
//                                    replies "ok CONVERSATION"
//   state CONVERSATION STATE         a state report (a number)
//   end CONVERSATION bye|cancel      the caller ends or withdraws the call
//   media CONVERSATION [secure]      the caller asks to change the media
//   reporters                        ok ACCOUNT:INTERVAL:URI ... (running ones)
//   silent on|off                    stop or resume answering (queries,
//                                    volume reports, enabling, disabling)
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "W4CpSdkBackend.h"

namespace W4 {
namespace CpSdk {

class LocalBackend : public Backend {
public:
    void start(BackendEvents* events) override;
    void stop() override;
    int enableAccount(AccountHandle account, const AccountSettings& settings,
                      const ConversationSettings& conversations) override;
    int disableAccount(AccountHandle account, bool force) override;
    void destroyAccount(AccountHandle account) override;
    int acceptConversation(ConversationHandle conversation, const MediaInfo& localMedia) override;
    int rejectConversation(ConversationHandle conversation, std::uint32_t sipCode) override;
    int endConversation(ConversationHandle conversation) override;
    int sendDtmf(ConversationHandle conversation, const std::string& tones, std::string& refusal) override;
    int sendRinging(ConversationHandle conversation) override;
    int startReporter(ReporterHandle reporter, const CallQualityReporterConfig& config) override;
    void stopReporter(ReporterHandle reporter) override;
    std::string control(const std::string& command, const std::string& arguments) override;

private:
    struct Account {
        AccountSettings settings;
        bool enabled = false;
        bool registered = false;
    };
    struct Outcome {
        enum Kind { Registered, Failed, Rejected, None };
        Kind kind = Registered;
        std::uint32_t code = 200;
        std::string text = "OK";
    };
    struct Conversation {
        AccountHandle account = 0;
        bool connected = false;
    };

    // The last account of the user (the last enabled one when asked); 0 when none.
    AccountHandle accountOf(const std::string& username, bool enabledOnly) const;
    void status(AccountHandle account, std::uint32_t status, std::uint32_t code, const std::string& text);
    void ended(ConversationHandle conversation, std::uint32_t reason, std::uint32_t code, const std::string& what);

    std::mutex m_mutex;
    BackendEvents* m_events = nullptr;
    bool m_silent = false;
    std::map<AccountHandle, Account> m_accounts;
    std::map<std::string, Outcome> m_outcomes;
    std::map<ConversationHandle, Conversation> m_conversations;
    ConversationHandle m_nextConversation = 1;
    std::map<ReporterHandle, CallQualityReporterConfig> m_reporters;
};

} // namespace CpSdk
} // namespace W4
