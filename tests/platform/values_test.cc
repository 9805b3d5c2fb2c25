// Value types of the platform layer: URL, date, error, application facts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "kp/platform/application_info.h"
#include "kp/platform/data.h"
#include "kp/platform/date.h"
#include "kp/platform/error.h"
#include "kp/platform/url.h"
#include "support/temp_dir.h"

namespace {

TEST(Url, KeepsComponentsAsWrittenWithPercentEscapes) {
  auto url = kp::Url::parse("https://user:pw@api.example.com:8443/a%2Fb/c%20d?x=1%262&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "api.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a%2Fb/c%20d");
  EXPECT_EQ(url->query(), "x=1%262&y");
  EXPECT_EQ(url->fragment(), "frag");

  auto bare = kp::Url::parse("http://[::1]/?");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host(), "[::1]");
  EXPECT_FALSE(bare->port());
  EXPECT_EQ(bare->query(), "");  // present but empty
  EXPECT_FALSE(kp::Url::parse("http://h/")->query());

  EXPECT_FALSE(kp::Url::parse("http://bad host/"));
  EXPECT_FALSE(kp::Url::parse("http://h:99999/"));

  auto redirected = kp::Url::parse("../x?y=1")->resolvedAgainst(*kp::Url::parse("http://h/a/b/c"));
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->absoluteString(), "http://h/a/x?y=1");
  EXPECT_EQ(url->withQuery("q=%41").absoluteString(), "https://user:pw@api.example.com:8443/a%2Fb/c%20d?q=%41#frag");
  EXPECT_EQ(url->withQuery(std::nullopt).query(), std::nullopt);
}

TEST(Url, EncodingInvalidCharactersKeepsWhatIsValid) {
  auto encoded = [](std::string_view text) {
    auto url = kp::Url::parseEncodingInvalidCharacters(text);
    return url ? url->absoluteString() : "<none>";
  };
  EXPECT_FALSE(kp::Url::parse("https://h/a b?q=M\xc3\xbcnchen"));
  EXPECT_EQ(encoded("https://h/a b?q=M\xc3\xbcnchen|\"<>{}[]\x7f\n"),
            "https://h/a%20b?q=M%C3%BCnchen%7C%22%3C%3E%7B%7D%5B%5D%7F%0A");
  // Escapes, reserved characters and an IPv6 host stay; a stray "%" and a second "#" do not.
  EXPECT_EQ(encoded("http://u@[::1]:8/p%2F?a=%41&b=50%&c=/?:@#f#g"),
            "http://u@[::1]:8/p%2F?a=%41&b=50%25&c=/?:@#f%23g");
  EXPECT_EQ(encoded("rel/\xc3\xa9"), "rel/%C3%A9");
  EXPECT_EQ(encoded("http://bad host/"), "<none>");  // the authority is not repaired
  // User information is encoded too; a host name in Unicode becomes its IDNA form, and one
  // that IDNA refuses (a private-use code point, bytes that are not UTF-8) gives nothing.
  EXPECT_EQ(encoded("http://J\xc3\xb6rg:a b@B\xc3\xbc"
                    "cher.Example:8080/\xc3\xa4"),
            "http://J%C3%B6rg:a%20b@xn--bcher-kva.example:8080/%C3%A4");
  EXPECT_EQ(encoded("http://\xe5\x8c\x97\xe4\xba\xac.cn?x"), "http://xn--1lq90i.cn?x");
  EXPECT_EQ(encoded("http://a\xee\x80\x80.example/"), "<none>");
  EXPECT_EQ(encoded("http://\xff\xfe.example/"), "<none>");
  EXPECT_EQ(kp::Url::parseEncodingInvalidCharacters("https://h/?q=%E2%82%AC")->query(), "q=%E2%82%AC");
}

TEST(Date, ReferenceDatesAndIso8601RoundTrip) {
  const auto ref = kp::Date::fromTimeIntervalSinceReferenceDate(0);
  EXPECT_EQ(ref.timeIntervalSince1970(), 978307200.0);
  EXPECT_EQ(ref.iso8601(), "2001-01-01T00:00:00Z");
  const auto d = kp::Date::fromTimeIntervalSince1970(1700000000.25);
  EXPECT_EQ(d.iso8601(true), "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(kp::Date::fromIso8601("2023-11-14T22:13:20.250Z"), d);
  EXPECT_EQ(kp::Date::fromIso8601("2023-11-15T00:13:20.25+02:00"), d);
  EXPECT_EQ(kp::Date::fromTimeIntervalSince1970(-1).iso8601(), "1969-12-31T23:59:59Z");
  // Beyond four-digit years the text is pinned to the nearest end instead of overflowing.
  EXPECT_EQ(kp::Date::fromTimeIntervalSince1970(1e300).iso8601(true), "9999-12-31T23:59:59.000Z");
  EXPECT_EQ(kp::Date::fromTimeIntervalSince1970(-1e300).iso8601(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(kp::Date::fromTimeIntervalSince1970(std::nan("")).iso8601(), "1970-01-01T00:00:00Z");
  for (const char* bad : {"", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z", "2023-01-01T00:00:00", "2023-01-01"}) {
    EXPECT_FALSE(kp::Date::fromIso8601(bad)) << bad;
  }
  EXPECT_NEAR(kp::Date::fromTimePoint(d.timePoint()).timeIntervalSince1970(), d.timeIntervalSince1970(), 1e-6);
}

TEST(Error, DescriptionFallsBackToDomainAndCode) {
  auto e = kp::Error::make("KPRequest", 100, "The request failed.");
  EXPECT_EQ(e->localizedDescription(), "The request failed.");
  auto generic = kp::Error::make(std::string(kp::Error::kURLErrorDomain), -1001, kp::Error::UserInfo{}, e);
  EXPECT_EQ(generic->localizedDescription(),
            "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1001.)");
  EXPECT_EQ(generic->underlyingError(), e);
  EXPECT_EQ(kp::hexString(kp::Data{0x00, 0xab, 0xff}), "00abff");
}

// Sets an environment variable for one scope and restores it after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* saved = std::getenv(name)) saved_ = saved;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ApplicationInfo, HostValuesOverrideDefaultsAndPickTheCachesDirectory) {
  namespace fs = std::filesystem;
  const auto saved = kp::ApplicationInfo::current();
  auto info = kp::ApplicationInfo::systemDefaults();
  EXPECT_EQ(info.systemName, "Linux");
  EXPECT_FALSE(info.deviceModel.empty());
  info.identifier = "com.example.weather";
  kp::ApplicationInfo::setCurrent(info);
  kp::test::TempDir dir;
  const auto privateFolder = [](const fs::path& p) {
    return fs::is_directory(p) && (fs::status(p).permissions() & fs::perms::all) == fs::perms::owner_all;
  };
  {
    // Missing folders are made on first use, with their parents, private to the user.
    ScopedVariable xdg("XDG_CACHE_HOME", (dir.path() / "xdg" / "cache").string());
    EXPECT_EQ(kp::cachesDirectory(), dir.path() / "xdg/cache/com.example.weather");
    EXPECT_TRUE(privateFolder(dir.path() / "xdg"));
    EXPECT_TRUE(privateFolder(dir.path() / "xdg/cache/com.example.weather"));
    fs::permissions(dir.path() / "xdg/cache/com.example.weather", fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(kp::cachesDirectory(), dir.path() / "xdg/cache/com.example.weather");
    EXPECT_FALSE(privateFolder(dir.path() / "xdg/cache/com.example.weather"));  // an existing folder is kept as it is
  }
  {
    // A relative variable is ignored: the home folder's .cache is used.
    ScopedVariable xdg("XDG_CACHE_HOME", "relative/ignored");
    ScopedVariable home("HOME", (dir.path() / "home").string());
    EXPECT_EQ(kp::cachesDirectory(), dir.path() / "home/.cache/com.example.weather");
    EXPECT_EQ(kp::configurationDirectory(), dir.path() / "home/.config/com.example.weather");
    EXPECT_TRUE(privateFolder(dir.path() / "home/.cache/com.example.weather"));
    EXPECT_TRUE(privateFolder(dir.path() / "home/.config"));
    // A file where the folder should be: the path is still answered; the stores fail later.
    ScopedVariable blocked("XDG_CACHE_HOME", (dir.path() / "home/.cache/com.example.weather").string());
    std::ofstream(dir.path() / "home/.cache/com.example.weather/com.example.weather") << "x";
    EXPECT_EQ(kp::cachesDirectory(), dir.path() / "home/.cache/com.example.weather/com.example.weather");
  }
  {
    // Identifiers that cannot name one folder get a form that does, inside the base folder;
    // what names no folder is no identifier, and the folders take a name of their own.
    ScopedVariable xdg("XDG_CONFIG_HOME", (dir.path() / "config").string());
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/", "_"},
        {"../../escape", ".._.._escape"},
        {"/etc", "_etc"},
        {std::string("a\0b", 3), "a_b"},
        {std::string(300, 'x'), std::string(255, 'x')},
        {std::string(254, 'x') + "\xc3\xa9", std::string(254, 'x')},  // not cut inside a character
    };
    for (const auto& [given, canonical] : cases) {
      info.identifier = given;
      kp::ApplicationInfo::setCurrent(info);
      EXPECT_EQ(kp::ApplicationInfo::current().identifier, canonical);
      EXPECT_EQ(kp::configurationDirectory(), dir.path() / "config" / canonical.value_or("com.kp.app"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  }
  kp::ApplicationInfo::setCurrent(saved);
}

}  // namespace
