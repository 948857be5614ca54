#pragma once

namespace kvz::LogLines {

// The fixed line numbers of the plugin's log lines, one per message, all in one place so that no
// two messages share a number.

// start
inline constexpr int kConnectFailed = 219;  // the first connect found no server
inline constexpr int kConnectThrew = 229;   // the connect could not even be tried

// The bus front end
inline constexpr int kBusReplyApi = 254;      // a reply's operation (warning)
inline constexpr int kBusReplyData = 255;     // a reply's data (warning)
inline constexpr int kBusNoGuid = 299;        // no sender
inline constexpr int kBusNoApi = 312;         // no operation named
inline constexpr int kBusNoMsgId = 326;       // no message id
inline constexpr int kBusNoSeq = 339;         // no sequence number
inline constexpr int kBusNotAddressed = 360;  // the recipient list leaves the plugin out
inline constexpr int kBusToNotArray = 371;    // the recipients are no list
inline constexpr int kBusNoTo = 381;          // no recipients
inline constexpr int kBusNoMatch = 396;       // an operation the bus does not serve
inline constexpr int kBusNoData = 408;        // no data object

// The HTTP front end
inline constexpr int kPostOnly = 597;  // a route called with another method than POST

// The life of the RPC link
inline constexpr int kLinkDown = 640;
inline constexpr int kLinkStillDown = 652;
inline constexpr int kLinkUpAgain = 664;
inline constexpr int kLinkFirstUp = 676;
inline constexpr int kServiceSilent = 688;     // the link is up, the service answers nothing
inline constexpr int kServiceAnswering = 700;  // and it answers again

}  // namespace kvz::LogLines
