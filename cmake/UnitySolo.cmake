# Library sources compiled on their own rather than in a unity batch: each either opens a helper
# namespace for the whole file (`using namespace ...;`, which a batch would carry into the files
# after it) or has file-local names that another source of its library also uses. A new library
# source joins the batches: give its file-local names a spelling of their own in its library, or
# add it here.
set(KAVRI_UNITY_SOLO
  backend/host/CompanionFileSecretStore.cpp
  backend/jobs/PrivateBetaInferenceDescriptors.cpp
  backend/jobs/PrivateBetaOperationStoreQueries.cpp
  backend/jobs/PrivateBetaOperationalTrust.cpp
  backend/jobs/PrivateBetaOutlineRequest.cpp
  backend/jobs/PrivateBetaPersistentOperationStore.cpp
  backend/jobs/SealedOperationAudio.cpp
  backend/models/LanguageRoutedTranscriptionEngine.cpp
  backend/models/SharedOpenRouterSettings.cpp
  backend/pairing/PhoneCheckIn.cpp
  backend/pairing/PhoneCheckInFile.cpp
  backend/protocol/PrivateBetaAnalysisChunk.cpp
  backend/protocol/PrivateBetaAnalysisChunkDescriptor.cpp
  backend/protocol/PrivateBetaAnalysisManifest.cpp
  backend/protocol/PrivateBetaCopyStatus.cpp
  backend/protocol/PrivateBetaEncryptedRecordingRecord.cpp
  backend/protocol/PrivateBetaEncryptedResult.cpp
  backend/protocol/PrivateBetaFetchedChunk.cpp
  backend/protocol/PrivateBetaOperationCompletion.cpp
  backend/protocol/PrivateBetaOperationFailure.cpp
  backend/protocol/PrivateBetaOperationImportAcknowledgement.cpp
  backend/protocol/PrivateBetaOperationJobRequest.cpp
  backend/protocol/PrivateBetaOperationMissingChunks.cpp
  backend/protocol/PrivateBetaOperationProgress.cpp
  backend/protocol/PrivateBetaOperationRequest.cpp
  backend/protocol/PrivateBetaOperationResultRequest.cpp
  backend/protocol/PrivateBetaOperationWireMessage.cpp
  backend/protocol/PrivateBetaPairingRemoval.cpp
  backend/protocol/PrivateBetaRecordingRecordDescriptor.cpp
  backend/recordings/PrivateBetaRecordingChange.cpp
  backend/recordings/PrivateBetaRecordingChanges.cpp
  channels/desktop/DesktopRunnerHost.cpp
  channels/desktop/DesktopWebAddress.cpp
  channels/relay/LinuxServiceHosting.cpp
  inference/engines/SherpaSpeakerIdentificationEngine.cpp
  inference/engines/WhisperCppEngine.cpp
  inference/runtime/BundledRuntime.cpp
  inference/runtime/GpuWordCheck.cpp
  inference/runtime/SherpaExecutionProvider.cpp
  inference/service/DesktopInferenceJobs.cpp
  platform/crypto/P256.cpp
  platform/system/SystemBoot.cpp
  rules/formats/OutputFormatsRecord.cpp
  rules/notes/NotesSettings.cpp
  rules/notes/OutlineRun.cpp
  rules/openrouter/OpenRouterTranscriptionRules.cpp
  rules/transcript/TokenTimingSegmenter.cpp
)
