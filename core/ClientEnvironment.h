#pragma once

// Everything the launcher shares by name with the client environment (Orvane) and its
// API process (Ovapi). These names and codes are what the other programs speak: change
// none of them on this side alone.
namespace ClientEnvironment {

// Shared memory left by Orvane: a QVariantMap (QDataStream version 12) with these keys.
inline constexpr char sharedMemoryKey[] = "OrvaneSharedMemory";
inline constexpr char sharedLoginKey[] = "login";
inline constexpr char sharedPasswordKey[] = "password";
inline constexpr int sharedMemoryStreamVersion = 12; // QDataStream::Qt_4_8

// Per-user settings stores: the company, the client environment's store and the launcher's own.
inline constexpr char organization[] = "Vorlix";
inline constexpr char orvaneApplication[] = "Orvane";
inline constexpr char launcherApplication[] = "Pelmora";

// In the Orvane store.
inline constexpr char serialNumberKey[] = "serialNumber";
inline constexpr char referralGroup[] = "Games/ref";
inline constexpr char handOverGroup[] = "bin data";

// The broadcast message and its codes (wParam); lParam is always 0.
inline constexpr char internalProtocolName[] = "OrvaneInternalProtocol";
enum InternalProtocolCode : unsigned {
    RecordPosted = 1025,
    ActivateLauncher = 1200,
};

// The API process mutex is a build setting (ServiceConfig::apiMutexName()).

} // namespace ClientEnvironment
