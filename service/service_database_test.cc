/*
 * Tests the service database against a store and a unit directory that the fixture places in a
 * temporary directory. Each test creates services with CreateService, then checks the store values
 * through Value and the unit file and its link through Unit, UnitPath and LinkPath. The cases
 * cover the values written, enabling by start type, refusal of bad names and settings, deletion
 * that keeps parameters, the local-computer rule, account splitting, and changes that keep what
 * they do not name.
 */
#include "service/service_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "errors/zrm_errors.h"
#include "platform/error_codes.h"
#include "platform/store.h"
#include "service/account_name.h"
#include "types/zr_containers.h"

namespace service {
namespace {

namespace fs = std::filesystem;

/// A state root and a unit directory of this test program's own. The store is opened
/// once per process, so every test names services of its own.
class ServiceDatabase : public testing::Test {
 protected:
  // Runs once before any test. The variables must be set before the store is first opened and
  // before StateRoot or UnitDirectory reads them.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/service_database_test.XXXXXX";
    // mkdtemp fills in the X's in pattern and returns it. The string is copied into dir_ before
    // pattern goes out of scope.
    dir_ = mkdtemp(pattern);
    setenv("VARA_ROOT", (dir_ + "/root").c_str(), 1);
    setenv("VARA_UNIT_DIR", (dir_ + "/units").c_str(), 1);
  }
  // Removes the whole tree, the store's root and the units alike.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string UnitPath(const std::string& name) {
    return dir_ + "/units/" + name + ".service";
  }
  static std::string LinkPath(const std::string& name) {
    return dir_ + "/units/multi-user.target.wants/" + name + ".service";
  }
  static std::string Unit(const std::string& name) {
    std::ifstream in(UnitPath(name));
    // Reads the whole file. A missing unit gives an empty string, so a find in it fails the test
    // without throwing.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static ServiceSettings Settings(const std::string& account,
                                  StartType startType = StartType::kAuto) {
    ServiceSettings settings;
    // The executable is quoted here. The unit's ExecStart line is expected to hold it unquoted.
    settings.commandLine = "\"/usr/sbin/vara\" --SERVICE-- X";
    settings.displayName = "X";
    settings.startType = startType;
    settings.account = account;
    settings.dependencies = {"network-online.target"};
    return settings;
  }
  static platform::RegValue Value(const std::string& name, const std::string& value) {
    platform::RegValue read;
    // A failed read is reported with the value's name, and the test goes on comparing a default
    // value.
    EXPECT_EQ(platform::Store::Default().ReadValue(ServiceKey(name), value, read), 0) << value;
    return read;
  }

  static std::string dir_;
};

std::string ServiceDatabase::dir_;

TEST_F(ServiceDatabase, AServiceIsItsValuesAndItsUnit) {
  ServiceSettings settings = Settings(".\\DAVUZURU");
  settings.serviceType = kServiceOwnProcess | kServiceInteractive;
  ASSERT_EQ(CreateService("Values", settings), 0);
  using platform::RegValue;
  EXPECT_EQ(Value("Values", "ImagePath"), RegValue::Sz("\"/usr/sbin/vara\" --SERVICE-- X"));
  EXPECT_EQ(Value("Values", "DisplayName"), RegValue::Sz("X"));
  // 272 is kServiceOwnProcess (16) plus kServiceInteractive (256).
  EXPECT_EQ(Value("Values", "Type"), RegValue::Dword(272));
  EXPECT_EQ(Value("Values", "Start"), RegValue::Dword(2));
  EXPECT_EQ(Value("Values", "ErrorControl"), RegValue::Dword(1));
  EXPECT_EQ(Value("Values", "ObjectName"), RegValue::Sz(".\\DAVUZURU"));
  EXPECT_EQ(Value("Values", "DependOnService"), RegValue::MultiSz({"network-online.target"}));
  std::string unit = Unit("Values");
  EXPECT_NE(unit.find("\nExecStart=/usr/sbin/vara --SERVICE-- X\n"), std::string::npos) << unit;
  // The state root from VARA_ROOT reaches the unit as its environment.
  EXPECT_NE(unit.find("\nEnvironment=VARA_ROOT=" + dir_ + "/root\n"), std::string::npos) << unit;
}

TEST_F(ServiceDatabase, OnlyAnAutomaticStartEnablesTheUnitAndADisabledOneRefusesStarts) {
  const struct {
    StartType startType;
    bool enabled;
    bool refusesManualStart;
  } cases[] = {
      {StartType::kAuto, true, false},
      {StartType::kManual, false, false},
      {StartType::kDisabled, false, true},
      {StartType::kAuto, true, false},
  };
  // The last case repeats kAuto to show that a unit is enabled again after being disabled.
  for (const auto& c : cases) {  // one service, changed from one start type to the next
    SCOPED_TRACE(static_cast<int>(c.startType));
    ASSERT_EQ(CreateService("Starts", Settings(".\\DAVUZURU", c.startType)), 0);
    EXPECT_EQ(Value("Starts", "Start"), platform::RegValue::Dword(static_cast<int>(c.startType)));
    // is_symlink does not follow the link, so a dangling link also counts as enabled.
    EXPECT_EQ(fs::is_symlink(LinkPath("Starts")), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(fs::read_symlink(LinkPath("Starts")), UnitPath("Starts"));
    }
    EXPECT_EQ(Unit("Starts").find("RefuseManualStart=yes") != std::string::npos,
              c.refusesManualStart);
  }
}

TEST_F(ServiceDatabase, RefusesWhatCannotBeAServiceAndWritesNothing) {
  ServiceSettings badStart = Settings(".\\DAVUZURU", StartType::kUnchanged);
  ServiceSettings badType = Settings(".\\DAVUZURU");
  badType.serviceType = 32;  // a shared process
  // The newline would add a line to the unit if the account reached it unchecked.
  ServiceSettings injected = Settings(".\\DAVUZURU\n[Service]\nExecStartPre=/bin/sh");
  const struct {
    std::string name;
    ServiceSettings settings;
  } cases[] = {
      {"../Refused", Settings(".\\DAVUZURU")},
      {"Refused", badStart},
      {"Refused", badType},
      {"Refused", injected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateService(c.name, c.settings), platform::kErrorInvalidParameter) << c.name;
  }
  // No case may leave a unit file behind. The next line checks that no store key is left under the
  // same name.
  EXPECT_FALSE(fs::exists(UnitPath("Refused")));
  EXPECT_EQ(platform::Store::Default().OpenKey(ServiceKey("Refused")), 2);
}

TEST(ServiceNames, LettersDigitsAndFourMarksWithoutATemplatesAt) {
  for (const char* valid : {"VARA", "MyDaemon", "my_daemon-2.0", "vara@site", "a",
                            "x@y.z-1_2"}) {
    EXPECT_TRUE(ValidServiceName(valid)) << valid;
  }
  for (const char* invalid : {"", "My Daemon", "a/b", "a\\b", "..\\x", "a\nb", "vara@",
                              "@vara", "a@b@c", "vara$", "v%i", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(ValidServiceName(invalid)) << invalid;
  }
  // 200 characters is the limit, so 200 passes and 201 fails.
  EXPECT_TRUE(ValidServiceName(std::string(200, 'a')));
  EXPECT_FALSE(ValidServiceName(std::string(201, 'a')));
}

TEST_F(ServiceDatabase, DeletingKeepsTheParametersAndAMissingServiceIsDeletedAlready) {
  platform::Store& store = platform::Store::Default();
  ASSERT_EQ(CreateService("Deleted", Settings(".\\DAVUZURU")), 0);
  // A subkey of the service's key, which DeleteService keeps, and with it the key.
  ASSERT_EQ(store.CreateKey(ServiceKey("Deleted") + "\\Parameters"), 0);
  ASSERT_EQ(store.WriteValue(ServiceKey("Deleted") + "\\Parameters", "LogFile",
                             platform::RegValue::Sz("vara.log")),
            0);
  EXPECT_EQ(DeleteService("Deleted"), 0);
  EXPECT_FALSE(fs::exists(UnitPath("Deleted")));
  EXPECT_FALSE(fs::is_symlink(LinkPath("Deleted")));
  std::string account;
  // The Type value is gone, so the remaining key holds no installed service.
  EXPECT_EQ(QueryServiceAccount("", "Deleted", account), platform::kErrorServiceDoesNotExist);
  std::string logFile;
  EXPECT_EQ(store.ReadString(ServiceKey("Deleted") + "\\Parameters", "LogFile", logFile), 0);

  // Deleting a second time, or deleting a service that never existed, both return 0.
  EXPECT_EQ(DeleteService("Deleted"), 0);
  EXPECT_EQ(DeleteService("NeverThere"), 0);
  ASSERT_EQ(CreateService("Alone", Settings(".\\DAVUZURU")), 0);
  EXPECT_EQ(DeleteService("Alone"), 0);
  // With no subkey left, the emptied key itself is deleted.
  EXPECT_EQ(store.OpenKey(ServiceKey("Alone")), 2);  // nothing was left in it
}

TEST_F(ServiceDatabase, OnlyThisComputersServicesAreReached) {
  ASSERT_EQ(CreateService("Here", Settings(".\\DAVUZURU")), 0);
  std::string upperHost = LocalHostName();
  // The uppercased host name checks that the comparison ignores case.
  for (char& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& computer : {std::string(), std::string("."), std::string("LocalHost"),
                                      LocalHostName(), upperHost}) {
    std::string account;
    EXPECT_EQ(QueryServiceAccount(computer, "Here", account), 0) << computer;
    EXPECT_EQ(account, ".\\DAVUZURU");
  }
  std::string account;
  EXPECT_EQ(QueryServiceAccount("elsewhere.example", "Here", account),
            platform::kErrorNotSupported);
  EXPECT_THROW(ChangeServiceSettings("elsewhere.example", "Here", ".\\bob", "", "",
                                     kServiceTypeUnchanged, StartType::kUnchanged),
               ZRM_ECannotChangeService);
}

TEST_F(ServiceDatabase, TheServiceUserSplitsTheAccountAtItsLastSeparator) {
  const struct {
    std::string account;
    std::string name;
    std::string domain;
  } cases[] = {
      {".\\DAVUZURU", "DAVUZURU", LocalHostName()},
      {"corp\\alice", "alice", "corp"},
      {"corp\\team\\bob", "bob", "corp\\team"},
      {"carol@corp.example", "carol", "corp.example"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(CreateService("Users", Settings(c.account)), 0);
    ZR_TUserInfo user;
    EXPECT_TRUE(GetServiceAccountUser("", "Users", user)) << c.account;
    EXPECT_EQ(user, ZR_TUserInfo(c.name, c.domain)) << c.account;
  }
  ASSERT_EQ(CreateService("Users", Settings("LocalSystem")), 0);
  ZR_TUserInfo user;
  EXPECT_FALSE(GetServiceAccountUser("", "Users", user));
}

TEST_F(ServiceDatabase, TheServiceUserFailsForABareNameAndAMissingService) {
  // A bare name without "\" or "@" is stored without complaint, but cannot be split when read.
  ASSERT_EQ(CreateService("Bare", Settings("DAVUZURU")), 0);
  ZR_TUserInfo user;
  try {
    GetServiceAccountUser("", "Bare", user);
    ADD_FAILURE() << "no exception";
  } catch (const ZR_EException& e) {
    EXPECT_STREQ(e.ClassName(), "ZR_EException");
    EXPECT_EQ(e.ZR_Message().str(),
              "The service account \"DAVUZURU\" is expected to be formatted either "
              "\"domain\\name\" or \"name@domain\"");
  }
  try {
    // "localhost" counts as local, so it gets past the computer check. The exception's data keeps
    // the name as given.
    GetServiceAccountUser("localhost", "Missing", user);
    ADD_FAILURE() << "no exception";
  } catch (const ZRM_EServiceDoesNotExist& e) {
    const ZR_TDict& details = e.ZR_Data().As<ZR_TDict>();
    EXPECT_EQ(details.Get("HostName").As<ZR_TString>().str(), "localhost");
    EXPECT_EQ(details.Get("ServiceName").As<ZR_TString>().str(), "Missing");
  }
}

TEST(AccountNames, LocalUsersAreWrittenWithADot) {
  EXPECT_EQ(AccountNameOf(ZR_TUserInfo("DAVUZURU", LocalHostName())).str(), ".\\DAVUZURU");
  EXPECT_EQ(AccountNameOf(ZR_TUserInfo("alice", "")).str(), ".\\alice");
  EXPECT_EQ(AccountNameOf(ZR_TUserInfo("bob", "corp")).str(), "corp\\bob");
}

TEST_F(ServiceDatabase, AChangeRewritesTheUnitAndKeepsWhatItDoesNotName) {
  ASSERT_EQ(CreateService("Changed", Settings(".\\DAVUZURU", StartType::kManual)), 0);
  // Changes the account and the start type from kManual to kAuto. Everything else must stay as
  // CreateService wrote it.
  ChangeServiceSettings("", "Changed", ".\\alice", "secret", "", kServiceTypeUnchanged,
                        StartType::kAuto);
  EXPECT_EQ(Value("Changed", "ObjectName"), platform::RegValue::Sz(".\\alice"));
  EXPECT_EQ(Value("Changed", "Start"), platform::RegValue::Dword(2));
  EXPECT_EQ(Value("Changed", "ImagePath"),
            platform::RegValue::Sz("\"/usr/sbin/vara\" --SERVICE-- X"));
  EXPECT_EQ(Value("Changed", "Type"), platform::RegValue::Dword(kServiceOwnProcess));
  EXPECT_NE(Unit("Changed").find("\nUser=alice\n"), std::string::npos) << Unit("Changed");
  // The move to kAuto enables the unit.
  EXPECT_TRUE(fs::is_symlink(LinkPath("Changed")));

  EXPECT_THROW(ChangeServiceSettings("", "Changed", ".\\a\nExecStartPre=/bin/sh", "", "",
                                     kServiceTypeUnchanged, StartType::kUnchanged),
               ZRM_ECannotChangeService);
  // The refused change leaves the stored account as it was.
  EXPECT_EQ(Value("Changed", "ObjectName"), platform::RegValue::Sz(".\\alice"));
  EXPECT_THROW(ChangeServiceSettings("", "NotInstalled", ".\\alice", "", "",
                                     kServiceTypeUnchanged, StartType::kUnchanged),
               ZRM_EServiceDoesNotExist);
}

}  // namespace
}  // namespace service
