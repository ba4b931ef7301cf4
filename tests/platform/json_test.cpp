/*
 * Pins the JSON codec and the text forms of a StreamInfo record to exact strings. Decoding fills
 * an object that the caller owns and returns an error string, empty on success; encoding is
 * checked through json::encode and through serializeStreams, which writes the indented list. The
 * round trip feeds one into the other, so a change to either side shows up there or in the literal
 * layout. The last tests cover printing, where plain text and JSON switch to exponents at
 * different sizes.
 */
#include "platform/json.hpp"
#include "platform/format.hpp"
#include "sync/sync.hpp"

#include <gtest/gtest.h>

using tavro::sync::StreamInfo;
using tavro::sync::StreamList;
namespace json = platform::json;

TEST(JsonDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  StreamInfo s;
  // The lower-case "id" is the key that type errors name, so "ID" gets in by the match that
  // ignores case. The later duplicate overwrites the earlier one: first 1, then 2. The unknown key
  // "extra" is skipped with its whole array and is no error.
  EXPECT_EQ(json::decodeText(R"({"ID":1,"id":2,"NAME":"n","StationURL":"u","extra":[1]})", s), "");
  EXPECT_EQ(s.ID, 2);
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.StationURL, "u");
}

TEST(JsonDecode, WrongTypesFailButTheRestIsRead) {
  StreamList list;
  // A mismatch leaves its field at zero and decoding goes on, but the first error is the one
  // returned. The string "7" leaves id at 0 while the name after it is still read; 1.5 does not
  // fit the integer fps, and that second failure goes unmentioned.
  std::string err =
      json::decodeText(R"([{"id":"7","name":"a"},{"id":8,"fps":1.5,"name":"b"}])", list);
  EXPECT_EQ(err, "json: cannot unmarshal string into struct field StreamInfo.id of type int64");
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_EQ((*list)[0].ID, 0);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[1].ID, 8);
  EXPECT_EQ((*list)[1].FPS, 0);
}

TEST(JsonDecode, RejectsWhatIsNotOneValue) {
  struct Case {
    const char* text;
    // Null means that some error is required but its wording is not pinned.
    const char* err;
  };
  // Blank input is "EOF", while a value that has begun and is cut short is "unexpected EOF".
  // 9223372036854775808 is 2^63, one more than an int64 holds, and has to fail instead of
  // wrapping.
  for (Case c : {Case{"", "EOF"}, Case{"  \n", "EOF"}, Case{R"([{"id":1)", "unexpected EOF"},
                 Case{"[1e999999]", nullptr}, Case{"nope", nullptr},
                 Case{R"([{"id":9223372036854775808}])", nullptr},
                 Case{R"({"id":1})", "json: cannot unmarshal object into value of type slice"}}) {
    StreamList list;
    std::string err = json::decodeText(c.text, list);
    EXPECT_FALSE(err.empty()) << c.text;
    if (c.err) {
      EXPECT_EQ(err, c.err) << c.text;
    }
  }
}

TEST(JsonDecode, ReadsOnlyTheFirstValue) {
  StreamList list;
  // Decoding ends with the bracket that closes the value, so the stray brace is not reported. An
  // empty error therefore does not prove that the whole text was JSON.
  EXPECT_EQ(json::decodeText(R"([{"id":3}] trailing garbage {)", list), "");
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].ID, 3);
}

TEST(JsonDecode, NullGivesAnAbsentList) {
  // Starts as a present, empty list, so the test shows that null clears it and does not merely
  // leave it alone.
  StreamList list = std::vector<StreamInfo>{};
  EXPECT_EQ(json::decodeText("null", list), "");
  EXPECT_FALSE(list.has_value());
}

TEST(JsonEncode, StreamsFileBytes) {
  EXPECT_EQ(tavro::sync::serializeStreams(std::nullopt), "null");
  EXPECT_EQ(tavro::sync::serializeStreams(std::vector<StreamInfo>{}), "[]");
  StreamInfo s;
  s.UpdateTime = 1700000000;
  s.ID = 12;
  s.Status = 1;
  s.Name = "News <1> & \"2\"\n";
  s.StationURL = "rtmp://h/live/s";
  s.Definition = "1280x720";
  EXPECT_EQ(tavro::sync::serializeStreams(std::vector<StreamInfo>{s}),
            "[\n"
            "  {\n"
            "    \"updateTime\": 1700000000,\n"
            "    \"id\": 12,\n"
            "    \"status\": 1,\n"
            "    \"sid\": \"\",\n"
            "    \"name\": \"News \\u003c1\\u003e \\u0026 \\\"2\\\"\\n\",\n"
            "    \"source\": \"\",\n"
            "    \"host\": \"\",\n"
            "    \"stationUrl\": \"rtmp://h/live/s\",\n"
            "    \"recode\": 0,\n"
            "    \"flex\": 0,\n"
            "    \"volumeType\": 0,\n"
            "    \"volume\": 0,\n"
            "    \"fps\": 0,\n"
            "    \"definition\": \"1280x720\",\n"
            "    \"bitRate\": 0,\n"
            "    \"maxRate\": 0,\n"
            "    \"bufSize\": 0,\n"
            "    \"deshadow\": 0,\n"
            "    \"avProfile\": \"\"\n"
            "  }\n"
            "]");
}

TEST(JsonEncode, RoundTripIsStable) {
  StreamInfo a;
  a.ID = 1;
  a.Name = "中文\u2028\x01";
  a.Source = "rtmp://x/'y'";
  std::vector<StreamInfo> list{a, a};
  std::string once = tavro::sync::serializeStreams(list);
  StreamList back;
  ASSERT_EQ(json::decodeText(once, back), "");
  // Comparing the two texts covers each serialized field without naming it.
  EXPECT_EQ(tavro::sync::serializeStreams(back), once);
  EXPECT_NE(once.find("\\u2028\\u0001"), std::string::npos);
  EXPECT_EQ(json::encode(std::vector<StreamInfo>{}), "[]");
}

TEST(RecordPrinting, PlainAndNamedForms) {
  StreamInfo s;
  s.UpdateTime = 5;
  s.ID = 7;
  s.Status = 1;
  s.Name = "a b";
  // Empty strings print as nothing between their separators. The four blanks after the name are
  // those around Source, Host and StationURL.
  EXPECT_EQ(platform::format::printV(s), "{5 7 1  a b    0 0 0 0 0  0 0 0 0 }");
  EXPECT_EQ(platform::format::printPlusV(s),
            "{UpdateTime:5 ID:7 Status:1 SID: Name:a b Source: Host: StationURL: Recode:0 Flex:0 "
            "VolumeType:0 Volume:0 FPS:0 Definition: BitRate:0 MaxRate:0 BufSize:0 Deshadow:0 "
            "AVProfile:}");
}

TEST(RecordPrinting, FloatsReadBackTheSame) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits run from 0.0001 up to 123456; 0.00001 and values from a million on take an
  // exponent of at least two digits, as in 1e+06.
  for (Case c :
       {Case{0, "0"}, Case{1, "1"}, Case{0.1, "0.1"}, Case{1.5, "1.5"}, Case{100, "100"},
        Case{0.0001, "0.0001"}, Case{0.00001, "1e-05"}, Case{123456, "123456"},
        Case{1234567, "1.234567e+06"}, Case{1e6, "1e+06"}, Case{123456789.125, "1.23456789125e+08"},
        Case{1e21, "1e+21"}, Case{1e100, "1e+100"}, Case{-2.25, "-2.25"}, Case{0.75, "0.75"},
        Case{33.333333333333336, "33.333333333333336"}, Case{1.0 / 0.0, "+Inf"}}) {
    EXPECT_EQ(platform::format::formatFloat(c.v), c.want) << c.v;
  }
  // A 32-bit value prints its own shortest digits, not those of its double.
  EXPECT_EQ(platform::format::formatFloat32(0.1f), "0.1");
  EXPECT_EQ(platform::format::formatFloat32(25.6f), "25.6");
  EXPECT_EQ(platform::format::formatFloat32(1e7f), "1e+07");
  EXPECT_EQ(platform::format::formatFixed(25.6f, 3), "25.600");
  EXPECT_EQ(platform::format::formatFixed(0.8, 6), "0.800000");
  EXPECT_EQ(platform::format::formatFixed(-1.0 / 0.0, 6), "-Inf");
}

TEST(JsonCodec, FloatsFollowTheEncodersRule) {
  struct Case {
    double v;
    const char* want;
  };
  // JSON stays with plain digits from 1e-6 to just below 1e21, so 1234567 is written out here
  // although formatFloat turns it into 1.234567e+06. A small negative exponent has no padding
  // zero: 1e-7, not 1e-07.
  for (Case c : {Case{12.5, "12.5"}, Case{0, "0"}, Case{1e-6, "0.000001"}, Case{1e-7, "1e-7"},
                 Case{1e20, "100000000000000000000"}, Case{1e21, "1e+21"}, Case{1234567, "1234567"},
                 Case{-0.25, "-0.25"}}) {
    EXPECT_EQ(platform::json::encode(c.v), c.want) << c.v;
  }
}
