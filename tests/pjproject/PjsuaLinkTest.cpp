// The pjproject build links and runs: pjsua starts with a UDP transport on
// loopback and offers exactly the codecs the softphone ships.
#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(PjsuaLink, StartsAndListsTheShippedCodecs) {
    ASSERT_EQ(PJ_SUCCESS, pjsua_create());
    pjsua_config config;
    pjsua_config_default(&config);
    pjsua_logging_config logging;
    pjsua_logging_config_default(&logging);
    logging.console_level = 0;
    pjsua_media_config media;
    pjsua_media_config_default(&media);
    ASSERT_EQ(PJ_SUCCESS, pjsua_init(&config, &logging, &media));

    pjsua_transport_config transportConfig;
    pjsua_transport_config_default(&transportConfig);
    transportConfig.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
    // Port 0 lets the system pick a free port, so runs that overlap never contend for a fixed one.
    transportConfig.port = 0;
    pjsua_transport_id transport = -1;
    ASSERT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transportConfig, &transport));
    // The null sound device lets pjsua start on a machine with no audio hardware.
    ASSERT_EQ(PJ_SUCCESS, pjsua_set_null_snd_dev());
    ASSERT_EQ(PJ_SUCCESS, pjsua_start());

    pjsua_codec_info codecs[32];
    // count goes in as the array's capacity of 32 and comes back as the number of entries actually
    // filled.
    unsigned count = PJ_ARRAY_SIZE(codecs);
    ASSERT_EQ(PJ_SUCCESS, pjsua_enum_codecs(codecs, &count));
    std::set<std::string> names;
    for (unsigned i = 0; i < count; ++i) {
        std::string id(codecs[i].codec_id.ptr, codecs[i].codec_id.slen);
        // Codec ids carry a suffix after '/', so "PCMU/8000/1" becomes "PCMU". The set also merges
        // several entries that share a name.
        names.insert(id.substr(0, id.find('/')));
    }
    EXPECT_EQ((std::set<std::string>{"PCMU", "PCMA", "GSM", "G729"}), names);
    EXPECT_EQ(32, PJSUA_MAX_CALLS);

    EXPECT_EQ(PJ_SUCCESS, pjsua_destroy());
}
