/*
 * Checks the parts of a log upload that need no network, each against fixed text. A service target
 * and a compressed buffer become a date, a body digest, a string to sign, a signature and finally
 * the request head. On the way back, one function decides when enough of the answer has arrived
 * and another turns it into a post result. Further groups cover which targets are accepted and how
 * the upload settings steer a post. Those settings, like the locale, are shared by the whole
 * process, so tests that change them put a value back at the end.
 */
#include "foundation/log_upload_transport_request.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

#include "foundation/log_upload_transport.h"
#include "log_service_test_support.h"

namespace {

using Kiv::LogGroupBuffer;
using Kiv::LogPostOption;
using Kiv::LogServiceTarget;

// A target that passes validation, with an empty security token. It is returned by value, so a
// test can change one field without touching the others' baseline.
LogServiceTarget target() { return LogServiceTarget{"logservice.test", "AKID42", "secret", "", "kivlog", "kiv_store"}; }

// --- the answer check ----------------------------------------------------------------------------

struct ResponseCase {
  const char* name;
  const char* response;
  // The result a post reports: 200 on success and -1 for every failure in the table, even when the
  // service did answer.
  int status;
  const char* message;
  const char* request_id;
  // The HTTP status of a refusal, kept apart from `status`. Rows that leave it out demand 0, so
  // "http10_is_not_accepted" also shows that an HTTP/1.0 answer passes no status on.
  int service_status = 0;
};

class ResponseCheck : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseCheck, ReadsStatusAndRequestId) {
  const ResponseCase& c = GetParam();
  Kiv::LogPostResult result = Kiv::CheckLogResponse(c.response);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.request_id, c.request_id);
  EXPECT_EQ(result.service_status, c.service_status);
}

// Success needs a complete header, an HTTP/1.1 200 status line and a non-empty request id; the
// message is then the body. The id counts only as a header of its own, not inside the value of
// X-Note. A refusal still hands over its id when it has one, as the 401 row does with E1, whereas
// an unfinished header fails before its id is taken.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseCheck,
    testing::Values(
        ResponseCase{"id_last_line", "HTTP/1.1 200 OK\r\nServer: x\r\nx-log-requestid: 5F01\r\n\r\n", 200, "", "5F01"},
        ResponseCase{"id_first_line_with_body", "HTTP/1.1 200 OK\r\nx-log-requestid: AB\r\nContent-Length: 2\r\n\r\nok",
                     200, "ok", "AB"},
        ResponseCase{"no_request_id", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", -1, "find x-log-requestid error", ""},
        ResponseCase{"empty_request_id", "HTTP/1.1 200 OK\r\nx-log-requestid: \r\n\r\n", -1, "get request id error", ""},
        ResponseCase{"id_only_inside_another_value", "HTTP/1.1 200 OK\r\nX-Note: x-log-requestid: 7\r\n\r\n", -1,
                     "find x-log-requestid error", ""},
        ResponseCase{"unauthorized_fails_with_the_refusal", "HTTP/1.1 401 Unauthorized\r\nx-log-requestid: E1\r\n\r\n{}",
                     -1, "error http header", "E1", 401},
        ResponseCase{"busy_fails_with_the_refusal", "HTTP/1.1 503 Service Unavailable\r\n\r\n", -1, "error http header",
                     "", 503},
        ResponseCase{"http10_is_not_accepted", "HTTP/1.0 200 OK\r\nx-log-requestid: 1\r\n\r\n", -1, "error http header",
                     "1"},
        ResponseCase{"garbage", "\x16\x03\x01 definitely not http\r\n\r\n", -1, "error http header", ""},
        ResponseCase{"header_not_complete", "HTTP/1.1 200 OK\r\nx-log-requestid: 1\r\n", -1, "not valid http response",
                     ""},
        ResponseCase{"empty", "", -1, "not valid http response", ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// The length is 0 while more bytes are needed, otherwise the number of bytes that form the answer.
TEST(ResponseCompleteness, WaitsForHeaderAndAnnouncedBody) {
  EXPECT_EQ(Kiv::LogResponseCompleteLength("HTTP/1.1 200 OK\r\nx-log-requestid: 1\r\n"), 0u);
  // No body is announced, so the header alone completes the answer: 15 characters of status line
  // plus two CRLF pairs make 19.
  EXPECT_EQ(Kiv::LogResponseCompleteLength("HTTP/1.1 200 OK\r\n\r\n"), 19u);
  // Four body bytes are announced and two are there, so the reader has to go on.
  EXPECT_EQ(Kiv::LogResponseCompleteLength("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"), 0u);
  // The header name is matched in lower case too: 15 + 2 + 17 + 4 = 38 header bytes, plus the 2
  // announced, make 40.
  EXPECT_EQ(Kiv::LogResponseCompleteLength("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nab"), 40u);
  // A header that never ends stops the wait instead of growing without bound.
  std::string endless = "HTTP/1.1 200 OK\r\n" + std::string(Kiv::kLogMaxResponseHeader, 'x');
  // The text exceeds the header limit by its 17-byte status line and has no blank line, so its
  // full size is returned and the reader stops.
  EXPECT_EQ(Kiv::LogResponseCompleteLength(endless), endless.size());
}

// --- signing ---------------------------------------------------------------------------------------

TEST(Signing, Md5IsUpperCaseHex) {
  // The digest's letter case matters beyond looks: the same text goes into the Content-MD5 line
  // and into the string to sign, so both must agree character for character.
  const char* text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Kiv::LogContentMd5(reinterpret_cast<const uint8_t*>(text), strlen(text)),
            "9E107D9D372BB6826BD81D3542A419D6");
}

// The key comes first and the text second. HMAC-SHA1 gives 20 raw bytes, which Base64 turns into
// 28 characters ending in one "="; encoding the hex form instead would give a longer string.
TEST(Signing, SignatureIsBase64HmacSha1) {
  EXPECT_EQ(Kiv::LogSignature("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
}

struct SignCase {
  const char* name;
  const char* token;
  bool compressed;
  const char* expected;
};

class StringToSign : public testing::TestWithParam<SignCase> {};

// The four forms come from two independent choices, with or without a token and with or without
// compression. Digest and date are passed in as ready text, so the expected strings do not depend
// on a clock or a body.
TEST_P(StringToSign, HasTheFourForms) {
  LogServiceTarget t = target();
  t.security_token = GetParam().token;
  EXPECT_EQ(Kiv::LogStringToSign(t, "MD5", "Mon, 21 Dec 2026 10:00:00 GMT", 321, GetParam().compressed),
            GetParam().expected);
}

// The x- lines stand in alphabetical order: the token line comes before the x-log lines, and the
// compression line sits between the raw size and the signature method. An absent line leaves no
// blank line behind, and the resource path ends the string without a newline.
INSTANTIATE_TEST_SUITE_P(
    Forms, StringToSign,
    testing::Values(
        SignCase{"lz4_no_token", "", true,
                 "POST\nMD5\napplication/x-protobuf\nMon, 21 Dec 2026 10:00:00 GMT\nx-log-apiversion:0.6.0\n"
                 "x-log-bodyrawsize:321\nx-log-compresstype:lz4\nx-log-signaturemethod:hmac-sha1\n"
                 "/logstores/kiv_store/shards/lb"},
        SignCase{"lz4_token", "TOK", true,
                 "POST\nMD5\napplication/x-protobuf\nMon, 21 Dec 2026 10:00:00 GMT\nx-acs-security-token:TOK\n"
                 "x-log-apiversion:0.6.0\nx-log-bodyrawsize:321\nx-log-compresstype:lz4\n"
                 "x-log-signaturemethod:hmac-sha1\n/logstores/kiv_store/shards/lb"},
        SignCase{"plain_no_token", "", false,
                 "POST\nMD5\napplication/x-protobuf\nMon, 21 Dec 2026 10:00:00 GMT\nx-log-apiversion:0.6.0\n"
                 "x-log-bodyrawsize:321\nx-log-signaturemethod:hmac-sha1\n/logstores/kiv_store/shards/lb"},
        SignCase{"plain_token", "TOK", false,
                 "POST\nMD5\napplication/x-protobuf\nMon, 21 Dec 2026 10:00:00 GMT\nx-acs-security-token:TOK\n"
                 "x-log-apiversion:0.6.0\nx-log-bodyrawsize:321\nx-log-signaturemethod:hmac-sha1\n"
                 "/logstores/kiv_store/shards/lb"}),
    [](const testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

TEST(RequestHead, CarriesEveryLineInOrder) {
  const uint8_t body[] = {1, 2, 3};
  // Three bytes to send that were 10 before compression. The different sizes show which one goes
  // where: Content-Length is 3, x-log-bodyrawsize is 10.
  LogGroupBuffer buffer{body, sizeof(body), 10};
  const time_t when = 1797847200;  // Mon, 21 Dec 2026 10:00:00 GMT
  std::string head = Kiv::BuildLogRequestHead(target(), buffer, nullptr, when);
  const std::string md5 = Kiv::LogContentMd5(body, sizeof(body));
  // The signature is rebuilt from the same digest, date and raw size that the head must carry. The
  // last argument is true because a null option, as passed above, means lz4.
  const std::string signature = Kiv::LogSignature(
      "secret", Kiv::LogStringToSign(target(), md5, "Mon, 21 Dec 2026 10:00:00 GMT", 10, true));
  EXPECT_EQ(head,
            "POST /logstores/kiv_store/shards/lb HTTP/1.1\r\n"
            "HOST:kivlog.logservice.test\r\n"
            "User-Agent: log-c-lite_0.1.0\r\n"
            "Accept: */*\r\n"
            "Content-Type:application/x-protobuf\r\n"
            "x-log-apiversion:0.6.0\r\n"
            "x-log-compresstype:lz4\r\n"
            "x-log-signaturemethod:hmac-sha1\r\n"
            "Date:Mon, 21 Dec 2026 10:00:00 GMT\r\n"
            "Content-MD5:" + md5 + "\r\n"
            "Content-Length:3\r\n"
            "x-log-bodyrawsize:10\r\n"
            "Authorization:LOG AKID42:" + signature + "\r\n\r\n");
  // The key may take part only through the signature; its text must not appear in what is sent.
  EXPECT_EQ(head.find("secret"), std::string::npos);
}

TEST(RequestHead, TokenLineOnlyWithTokenAndCompressionLineOnlyForLz4) {
  const uint8_t body[] = {1};
  LogGroupBuffer buffer{body, 1, 1};
  LogServiceTarget with_token = target();
  with_token.security_token = "TOK";
  LogPostOption plain;
  plain.compress_type = Kiv::kLogCompressNone;
  // The line breaks on both sides prove that the token has a complete line of its own. The checks
  // below search for the bare header name, so any trace of it fails them.
  EXPECT_NE(Kiv::BuildLogRequestHead(with_token, buffer, nullptr, 0).find("\r\nx-acs-security-token:TOK\r\n"),
            std::string::npos);
  EXPECT_EQ(Kiv::BuildLogRequestHead(target(), buffer, nullptr, 0).find("x-acs-security-token"), std::string::npos);
  EXPECT_EQ(Kiv::BuildLogRequestHead(target(), buffer, &plain, 0).find("x-log-compresstype"), std::string::npos);
}

TEST(RequestDate, IsEnglishWhateverTheLocale) {
  // setlocale returns a pointer that a later call may overwrite, so the name is copied before the
  // locale changes.
  const char* previous = setlocale(LC_ALL, nullptr);
  std::string saved = previous != nullptr ? previous : "C";
  // Any installed non-English locale would do; without one the check still runs under "C".
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (setlocale(LC_ALL, name) != nullptr) break;
  }
  EXPECT_EQ(Kiv::FormatLogDate(1797847200), "Mon, 21 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(Kiv::FormatLogDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The locale belongs to the process and would otherwise stay changed for the tests that follow.
  setlocale(LC_ALL, saved.c_str());
}

// --- values from the server's reply ---------------------------------------------------------------

struct TargetCase {
  const char* name;
  LogServiceTarget target;
  bool valid;
};

class TargetValidation : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetValidation, RefusesValuesThatCouldSplitOrRedirect) {
  EXPECT_EQ(Kiv::IsValidLogServiceTarget(GetParam().target), GetParam().valid);
}

// Applies one change to a fresh valid target, so a refused row can be traced to that change. The
// parameter is a plain function pointer, which lambdas without captures convert to.
LogServiceTarget with(void (*change)(LogServiceTarget&)) {
  LogServiceTarget t = target();
  change(t);
  return t;
}

// The fields end up in the host name, the request path and header lines, which is why separators
// and control characters are refused. A colon in the key id, for example, would blur the
// "id:signature" pair of the Authorization line. Purely numeric labels are accepted: "127" and
// "0.0.1" give the host 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Values, TargetValidation,
    testing::Values(
        TargetCase{"plain", target(), true},
        TargetCase{"numeric_labels", with([](LogServiceTarget& t) { t.project = "127"; t.endpoint = "0.0.1"; }), true},
        TargetCase{"crlf_in_endpoint",
                   with([](LogServiceTarget& t) { t.endpoint = "logservice.test\r\nX-Evil: 1"; }), false},
        TargetCase{"port_in_endpoint", with([](LogServiceTarget& t) { t.endpoint = "evil.example:8080"; }), false},
        TargetCase{"path_in_endpoint", with([](LogServiceTarget& t) { t.endpoint = "evil.example/x"; }), false},
        TargetCase{"userinfo_in_endpoint", with([](LogServiceTarget& t) { t.endpoint = "a@evil.example"; }), false},
        TargetCase{"empty_label", with([](LogServiceTarget& t) { t.endpoint = "logservice..test"; }), false},
        TargetCase{"dot_in_project", with([](LogServiceTarget& t) { t.project = "evil.example#"; }), false},
        TargetCase{"hyphen_edge", with([](LogServiceTarget& t) { t.project = "-kivlog"; }), false},
        TargetCase{"space_in_store", with([](LogServiceTarget& t) { t.log_store = "a HTTP/1.0\r\n"; }), false},
        TargetCase{"slash_in_store", with([](LogServiceTarget& t) { t.log_store = "../admin"; }), false},
        TargetCase{"newline_in_key_id", with([](LogServiceTarget& t) { t.access_key_id = "AK\nHost: x"; }), false},
        TargetCase{"colon_in_key_id", with([](LogServiceTarget& t) { t.access_key_id = "AK:x"; }), false},
        TargetCase{"no_key", with([](LogServiceTarget& t) { t.access_key.clear(); }), false},
        TargetCase{"control_in_token", with([](LogServiceTarget& t) { t.security_token = "a\x01"; }), false}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// --- transport settings -----------------------------------------------------------------------------

TEST(UploadSettings, DnsServerCountGivesTheResolutionBudget) {
  Kiv::SetLogDnsServers("10.0.0.1,10.0.0.2,10.0.0.3");
  EXPECT_EQ(Kiv::LogDnsServerCount(), 3);
  // Three listed servers give 3000 ms, that is 1000 ms for each.
  EXPECT_EQ(Kiv::LogResolveBudgetMs(), 3000u);
  // Emptying the list also resets the shared setting for later tests.
  Kiv::SetLogDnsServers("");
  EXPECT_EQ(Kiv::LogDnsServerCount(), 0);
}

TEST(UploadSettings, UnknownTypeFailsWithoutTouchingTheNetwork) {
  Kiv::SetLogUploadType(4);
  const uint8_t body[] = {0};
  // An endpoint nothing could reach: any attempt would fail with another text.
  LogServiceTarget t = target();
  // A single plain label is still a well-formed host part, so the post is not refused for its
  // target and the message comes from the unknown type.
  t.endpoint = "invalid";
  Kiv::LogPostResult result = Kiv::PostLogGroup(t, LogGroupBuffer{body, 1, 1}, nullptr, nullptr);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.message, "unknown");
  Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
}

TEST(UploadSettings, InvalidTargetNeverReachesATransport) {
  // A type that has a transport, so the failure below can only come from the target check and not
  // from the choice of type.
  Kiv::SetLogUploadType(Kiv::kLogUploadBlockingSocket);
  const uint8_t body[] = {0};
  LogServiceTarget t = target();
  t.log_store = "x\r\nHost: evil";
  Kiv::LogPostResult result = Kiv::PostLogGroup(t, LogGroupBuffer{body, 1, 1}, nullptr, nullptr);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.message, "invalid log target");
  Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
}

}  // namespace
