// Start-up recovery of the operations a killed process left half done (see
// records/operation_intent.h). Each journalled operation is finished or
// undone by what is found, so that afterwards every file it touched exists
// once, under a name its record gives, and no record names a file that is
// not there:
//
//   move, merge  The target record is committed first, then the file is
//                renamed (or copied to a hidden temporary, flushed, renamed
//                into place without replacing, and the source removed), then
//                the source record is deleted. A file at the target name was
//                complete when it got that name: when it is there (and the
//                source, if still there, holds the same bytes) the transfer
//                is finished: the source file and the source record go.
//                Otherwise it is rolled back: the target record goes (the
//                temporary is left to the sweep of temporaries), the source
//                stays as it was. A source record that is gone (by its id
//                and uuid) went last: the transfer had ended, and nothing is
//                touched (a merge journals a batch of records at a time, so
//                rows of ended records are found beside the one in hand).
//                The target record is the one carrying the intent's token,
//                never another record under the same path: a record added
//                there meanwhile keeps its record and its file. An intent of
//                an older version, without a token, finds both files present
//                and leaves them, each with its record.
//   relocate     The file is renamed inside its root, then its row updated.
//                The file is recognised by its inode: still at the old path,
//                nothing happened; under a new name in the target folder, the
//                row is updated to name it; nowhere, the row is flagged
//                missing.
//   add          A copy is placed under a free name, then its record
//                inserted. A file in the target folder that no record names,
//                made after the intent, with the source's size and bytes, is
//                that copy: it is removed (the source was never touched).
//   delete       The file is removed, then the record. The file gone, the
//                record goes too; the file still there, nothing happened.
//
// An operation whose repository cannot be opened now (a device not plugged
// in) keeps its intent for a later start (meanwhile a transfer's source
// record whose file has already left is flagged missing); one whose
// repository is no longer registered is dropped. Each operation gives one log line
// "RecoverOperationIntents: <outcome> kind=<kind> id=<intent id> ...".
#pragma once

#include "repository/registry.h"

namespace startup {

// Creates the journal table when missing and recovers every intent in it in
// the order recorded; true when the table is there, so that the registry's
// main database can journal the operations to come (records::IntentJournal).
// Runs before the service serves; logs a failure to read the journal as
// "RecoverOperationIntents: read journal failed error=...".
bool RecoverOperationIntents(repository::Registry& registry);

}  // namespace startup
