#include "guard/console_views.h"

#include <gtest/gtest.h>

namespace kt::guard {
namespace {

// As Asterisk 22 printed them, byte for byte, after a run of the tool.
const char* const kRegistrations = R"(
 <Registration/ServerURI..............................>  <Auth....................>  <Status.......>
==========================================================================================

 kta_dahua_uid-reg-0/sip:sip.example.net:5060            kta_dahua_uid-oauth         Rejected          (exp. 0s)
 kv_12-reg-0/sip:192.0.2.2:5060                          kv_12-oauth                 Registered        (exp. 284s)
 kv_21#99-reg-0/sip:192.0.2.2:5060                       kv_21#99-oauth              Unregistered      (exp. 7s)
 kv_1234567890123456789012345678901234567890-reg-0/sip:192.0.2.2:5060 kv_1234567890123456789012345678901234567890-oauth Registered (exp. 280s)

Objects found: 4

)";

TEST(ConsoleViews, ReadsEachRegistrationsStateByItsSection) {
  const auto states = registration_states(kRegistrations);
  EXPECT_EQ(states, (std::map<std::string, std::string, std::less<>>{
                        {"kta_dahua_uid", "Rejected"},
                        {"kv_12", "Registered"},
                        {"kv_21#99", "Unregistered"},
                        {"kv_1234567890123456789012345678901234567890", "Registered"}}));
  // What the console says while Asterisk stops, starts or lacks PJSIP.
  for (const char* text :
       {"No objects found.\n\n",
        "Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?)\n",
        "Command 'pjsip show registrations' cannot be run during shutdown\n",
        "No such command 'pjsip show registrations' (type 'core show help pjsip show' for other"
        " possible commands)\n"}) {
    EXPECT_TRUE(registration_states(text).empty()) << text;
  }
}

TEST(ConsoleViews, NamesTheEndpointsAndTellsAFullBoot) {
  const char* const endpoints = R"(
 Endpoint:  <Endpoint/CID.....................................>  <State.....>  <Channels.>
    I/OAuth:  <AuthId/UserName...........................................................>
==========================================================================================

 Endpoint:  kta_dahua_uid                                        Not in use    0 of inf
    OutAuth:  kta_dahua_uid-oauth/kta-7781
 Endpoint:  kv_7#99                                              Not in use    0 of inf
   Identify:  kv_7#99-identify/kv_7#99

Objects found: 2
)";
  EXPECT_EQ(endpoint_names(endpoints),
            (std::set<std::string, std::less<>>{"kta_dahua_uid", "kv_7#99"}));
  EXPECT_TRUE(fully_booted("Asterisk has fully booted.\n"));
  EXPECT_FALSE(fully_booted("Unable to connect to remote asterisk\n"));
}

}  // namespace
}  // namespace kt::guard
