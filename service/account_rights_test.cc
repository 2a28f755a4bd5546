/*
 * Checks GrantAccountRight against the store: every way of writing the local user "root" leads to
 * one key under its own name, each right is stored once in the order first granted, and names that
 * are no local user get no key but one error event each.
 */
#include <gtest/gtest.h>

#include "platform/store.h"
#include "service/accounts.h"
#include "service/test_state_root.h"
#include "types/zr_socket.h"

namespace service {
namespace {

// "root" is an account of every system: these tests need no account of their own.
TEST(AccountRights, KeptOnceEachInOrderUnderTheAccountsOwnName) {
  // Only events logged after this point are checked, so events from other tests do not count.
  const size_t before = LoggedEvents().size();
  const std::string host = ZR_TSocket::HostName(false).str();
  const std::vector<std::string> spellings{"root", ".\\root", "ROOT", "root@localhost",
                                           host + "\\root"};
  for (const std::string& account : spellings) {
    for (const char* right : kServiceAccountRights) {
      EXPECT_EQ(GrantAccountRight(account, right), 0) << account << " " << right;
    }
  }
  platform::Store& store = platform::Store::Default();
  std::vector<std::string> accounts;
  ASSERT_EQ(store.EnumSubkeys("SECURITY\\Policy\\Accounts", accounts), platform::kSuccess);
  // A single subkey shows that each spelling was resolved to the user's own name before the key
  // was built.
  EXPECT_EQ(accounts, std::vector<std::string>{"root"});
  platform::RegValue rights;
  ASSERT_EQ(store.ReadValue(AccountRightsKey("root"), "Rights", rights), platform::kSuccess);
  // Five spellings each grant every right, yet each right appears once, because AddRight appends
  // only a right that is not already there.
  EXPECT_EQ(rights,
            platform::RegValue::MultiSz({"SeServiceLogonRight", "SeBatchLogonRight",
                                         "SeAssignPrimaryTokenPrivilege", "SeTcbPrivilege"}));
  // Event 21 is reported only on failure, so a success must log nothing.
  EXPECT_TRUE(LoggedEvents(before).empty());
}

TEST(AccountRights, AnAccountThatIsNoLocalUserGetsNone) {
  const size_t before = LoggedEvents().size();
  const std::vector<std::string> accounts{"no_such_vara_user", "otherhost\\root", "root@otherhost"};
  for (const std::string& account : accounts) {
    EXPECT_EQ(GrantAccountRight(account, "SeBatchLogonRight"), -1) << account;
    // Resolution fails before AddRight would create the key, so none is left behind.
    EXPECT_EQ(platform::Store::Default().OpenKey(AccountRightsKey(account)),
              platform::kErrorFileNotFound)
        << account;
  }
  // One error event per account, each with event 21 and the right as its argument.
  EXPECT_EQ(LoggedEvents(before),
            std::vector<LoggedEvent>(3, {"error", 21, {"SeBatchLogonRight"}}));
}

}  // namespace
}  // namespace service
