#pragma once

#include <cstdint>

namespace cv {

// Fixed message numbers between the threads. Payloads are C++ values moved into the
// receiving handler; the numbers stay fixed so that logs and tests can name them.
enum class MsgId : std::uint32_t {
  // Database updater: dialog <-> worker.
  DbUpdateStart = 1246,
  DbUpdateProgress = 1247,
  DbUpdateResult = 1248,
  DbUpdateEnd = 1249,

  // iMNP client thread commands from the main window.
  StopWorker = 4024,
  OpenLog = 4027,
  iMNPConnect = 4124,
  iMNPDisconnect = 4125,
  iMNPSendOne = 4150,
  SipTcpClosed = 4156,

  // Alarm mail.
  AlarmMailSettings = 4233,
  AlarmStop = 4234,
  AlarmRequest = 4235,

  LogLine = 4524,

  TraceLine = 27325,
  CallMinutes = 27326,
  ChannelRefresh = 27329,
  AnswerCachePurge = 27330,
  GatewayDown = 27331,
  GatewayAppeared = 27332,
  TimeoutSweep = 27333,
  GatewayBad = 27334,
  iMNPConnected = 27335,
  iMNPConnectionLost = 27336,  // also "disconnected" towards the main window
  iMNPAnswer = 27337,
  iMNPRequestFailed = 27338,
  iMNPTimeoutSweep = 27339,
  VoIPProfileAppeared = 27340,
  ReduceRequest = 27341,
  RestoreRequest = 27342,

  DatagramReceived = 27231,
  ServerStartResult = 27232,
  StopServer = 27233,
  StartServer = 27234,
  SipUdpDatagram = 27243,
  SipTcpData = 27244,
};

constexpr std::uint32_t ToNumber(MsgId id) { return static_cast<std::uint32_t>(id); }

}  // namespace cv
