// Master candidates: the official names of the hosts of the master list
// (KIV_MASTER_LIST with kivEnabled, else QRM_MASTER_LIST), built once, and whether
// this host is one of them.
#pragma once

extern "C" {

// Builds the candidate array once: 0 (vqerrno 15 when a "localhost", unresolvable or
// duplicate name was dropped), or -1 with vqerrno 23, or 10 when no candidate is left
// or this host's name cannot be had; a failed build answers -1 with 10 again.
int initMasterList_(void);
int isAMasterCandidate(const char *host);
int getMasterCandidateNoByName_(const char *host);
// The candidate's name (not a copy), or null outside 0 .. count - 1.
const char *getMasterCandidateNameByNo_(int position);
int getNumMasterCandidates_(void);
// 1 when this host is a candidate (also when no master list is configured).
int getIsMasterCandidate_(void);
// The count; the array (not a copy) through list, null when the count is below 1.
int getMasterCandidateList(char ***list);
void freeupMasterCandidate_(int position);
// 1 when the first host of the master list is this name.
int isFirstMaster(const char *host);

}

namespace kiv::base {
// Sets the this-host-is-candidate flag (tests).
void setIsMasterCandidate(int flag);
// Releases the array and forgets the build (tests).
void resetMasterCandidates();
}  // namespace kiv::base
