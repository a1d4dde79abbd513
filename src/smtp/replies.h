// Peer-visible texts of the mail-alert relay: SMTP replies of the engine and
// the relay's own error texts. Shared by code and tests, which compare them
// exactly. Each reply constant is a whole line without its CRLF.
#pragma once

#include <string_view>

namespace rampart::smtp {

// The domain announced in the greeting and the EHLO reply.
inline constexpr std::string_view kDomain = "localhost";

// Relay decisions (the text part; the engine adds code and enhanced code).
inline constexpr std::string_view kErrInvalidLogin = "invalid username or password";
inline constexpr std::string_view kErrInvalidRecipient = "invaild receive address";  // spelt so
inline constexpr std::string_view kDataFailedPrefix =
    "Error: transaction failed, blame it on the weather: ";
inline constexpr std::string_view kErrParseMessage = "failed to parse message";

// Replies with code and enhanced status code (RFC 5321, RFC 3463, RFC 4954).
// 2xx
inline constexpr std::string_view kReplyOk = "250 2.0.0 OK";
inline constexpr std::string_view kReplyQueued = "250 2.0.0 OK: queued";
inline constexpr std::string_view kReplySenderOk = "250 2.1.0 Sender OK";
inline constexpr std::string_view kReplyRecipientOk = "250 2.1.5 Recipient OK";
inline constexpr std::string_view kReplyAuthOk = "235 2.7.0 Authentication successful";
inline constexpr std::string_view kReplyBye = "221 2.0.0 Bye";
inline constexpr std::string_view kReplyReadyForTls = "220 2.0.0 Ready to start TLS";
inline constexpr std::string_view kReplyVrfy =
    "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery";
// 3xx (intermediate replies carry no enhanced code)
inline constexpr std::string_view kReplyStartData = "354 Start mail input; end with <CRLF>.<CRLF>";
inline constexpr std::string_view kReplyAuthContinue = "334 ";
// 4xx
inline constexpr std::string_view kReplyTimeout = "421 4.4.2 Idle timeout, closing connection";
inline constexpr std::string_view kReplyShuttingDown = "421 4.3.2 Service shutting down";
// 5xx
inline constexpr std::string_view kReplyUnknownCommand = "500 5.5.1 Command unrecognized";
inline constexpr std::string_view kReplyLineTooLong = "500 5.5.2 Line too long";
inline constexpr std::string_view kReplyNotImplemented = "502 5.5.1 Command not implemented";
inline constexpr std::string_view kReplyNeedHello = "503 5.5.1 Send HELO or EHLO first";
inline constexpr std::string_view kReplyNestedMail = "503 5.5.1 Sender already specified";
inline constexpr std::string_view kReplyNeedMail = "503 5.5.1 Need MAIL before RCPT";
inline constexpr std::string_view kReplyNeedRcpt = "503 5.5.1 Need MAIL and RCPT before DATA";
inline constexpr std::string_view kReplyNoValidRecipients = "554 5.5.1 No valid recipients";
inline constexpr std::string_view kReplyAlreadyAuthenticated = "503 5.5.1 Already authenticated";
inline constexpr std::string_view kReplyAuthInTransaction =
    "503 5.5.1 AUTH not permitted during a mail transaction";
inline constexpr std::string_view kReplyAuthMechanism = "504 5.5.4 Unrecognized authentication type";
inline constexpr std::string_view kReplyAuthCancelled = "501 5.0.0 Authentication cancelled";
inline constexpr std::string_view kReplyAuthBadBase64 = "501 5.5.2 Cannot decode response";
inline constexpr std::string_view kReplyAuthMalformed = "501 5.5.2 Malformed PLAIN response";
inline constexpr std::string_view kReplyAuthIdentity =
    "535 5.7.8 Authorization identity not permitted";
inline constexpr std::string_view kReplyHeloSyntax = "501 5.5.4 Syntax: HELO hostname";
inline constexpr std::string_view kReplyEhloSyntax = "501 5.5.4 Syntax: EHLO hostname";
inline constexpr std::string_view kReplyAuthSyntax = "501 5.5.4 Syntax: AUTH mechanism [response]";
inline constexpr std::string_view kReplyMailSyntax = "501 5.5.4 Syntax: MAIL FROM:<address>";
inline constexpr std::string_view kReplyRcptSyntax = "501 5.5.4 Syntax: RCPT TO:<address>";
inline constexpr std::string_view kReplyDataSyntax = "501 5.5.4 Syntax: DATA";
inline constexpr std::string_view kReplyStartTlsSyntax = "501 5.5.4 Syntax: STARTTLS";
inline constexpr std::string_view kReplyTlsActive = "503 5.5.1 TLS already active";
inline constexpr std::string_view kReplyNeedTls = "530 5.7.0 Must issue a STARTTLS command first";
inline constexpr std::string_view kReplyNeedAuth = "530 5.7.0 Authentication required";
// Sent at connection to a peer outside the allowed networks, which is then closed.
inline constexpr std::string_view kReplyAccessDenied = "554 5.7.1 Access denied";
inline constexpr std::string_view kReplyBadSize = "501 5.5.4 Bad SIZE value";
inline constexpr std::string_view kReplyBadBody = "501 5.5.4 Unsupported BODY value";
inline constexpr std::string_view kReplyUnknownParameter =
    "555 5.5.4 Parameter not recognized or not implemented";
inline constexpr std::string_view kReplySizeExceeded =
    "552 5.3.4 Message size exceeds fixed maximum message size";
// Formatted with the recipient limit: "552 5.5.3 Maximum limit of 50 recipients reached".
inline constexpr std::string_view kReplyTooManyRecipientsFormat =
    "552 5.5.3 Maximum limit of {} recipients reached";
// Prefixes of replies that carry a backend's error text.
inline constexpr std::string_view kReplyMailRcptFailedPrefix = "451 4.0.0 ";
inline constexpr std::string_view kReplyLoginFailedPrefix = "454 4.7.0 ";
inline constexpr std::string_view kReplyDataFailedPrefix = "554 5.0.0 ";
inline constexpr std::string_view kReplyDataDeferredPrefix = "451 4.3.0 ";

}  // namespace rampart::smtp
