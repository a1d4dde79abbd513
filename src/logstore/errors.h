// Texts of the log-service client: error texts and the lines it logs. Formats are fmt's.
#pragma once

namespace rampart::logstore {

// Errors of CreateLogStoreByJSONString.
inline constexpr char kProjectNotExistFmt[] = "project not exist [{}] {}";
inline constexpr char kUnknownErrorFmt[] = "unknown error: {}";
inline constexpr char kCreateLogStoreFailedFmt[] = "failed to create logstore [{}] {}";
inline constexpr char kGetLogStoreObjectFailedFmt[] = "failed to get logstore object [{}] {}";
inline constexpr char kAddIndexFailedFmt[] = "failed to add index for {} {}";

// Info lines of CreateLogStoreByJSONString.
inline constexpr char kLogStoreExistFmt[] = "[{}/{}] logstore {} was exist";
inline constexpr char kCreatingFmt[] = "[{}/{}] creating {}";
inline constexpr char kAddIndexFmt[] = "add index for {}...";
inline constexpr char kCreatedFmt[] = "created successfully [{}]";

// Lines of BuildLogStoreByFile.
inline constexpr char kProjectNameFmt[] = "project name is {}";
inline constexpr char kConfigFileMissingFmt[] = "configuration file don't exist [{}]";
inline constexpr char kReadConfigFailedFmt[] = "failed to read config file [{}] {}";
inline constexpr char kCreateLogStoreFmt[] = "failed to create logstore {}";
inline constexpr char kDoneFmt[] = "done [{}]";

// The line JsonDecode writes on standard error after the date and time.
inline constexpr char kJsonDecodeErrorFmt[] = "Json Decode[{}] Error:{}";

// Errors of the producer and of the library-level functions.
inline constexpr char kProducerClosedText[] = "producer is closed and takes no more records";
inline constexpr char kRecordTooLargeText[] = "record is larger than the producer's memory";
inline constexpr char kNoDefaultProjectText[] = "log-service project is not initialised";

// The producer's give-up line: records, batch attempts, logstore, last error.
inline constexpr char kGiveUpFmt[] =
    "gave up sending {} records to logstore {} (topic {}) after {} attempts: {}";
// Lines of failing PutLogs requests. Arguments: the seconds the failure has lasted (still
// failing), what it means, the answer (status, code, message), where from, the records of a
// batch given up.
inline constexpr char kSendFailingFmt[] =
    "sending to the log service fails: {} ({}){}; the records wait and are retried";
inline constexpr char kSendStillFailingFmt[] =
    "sending to the log service still fails after {} s: {} ({}){}; the records wait and are retried";
inline constexpr char kSendRejectedFmt[] =
    "the log service rejects a batch for good: {} ({}){}; its {} records are given up";
// The service accepts batches again. Argument: seconds the failure lasted.
inline constexpr char kSendRecoveredFmt[] = "the log service accepts records again after {} s of failures";
// Close() ended with batches still unsent: their records are not acknowledged, so they come
// again after a restart. Arguments: records, batches, the closing wait in seconds.
inline constexpr char kCloseTimeoutFmt[] =
    "stop: {} records in {} batches not sent within the {:g} s closing wait; they are delivered "
    "again after the restart";

// The command that creates the login logstore with its index (what a 404 asks for).
inline constexpr char kProvisionHint[] = "rampartctl provision <config file>";

}  // namespace rampart::logstore
