// vmdbschema-dump: declares a set of schema builders into a fresh database and
// prints one line per node they added (schemaDump.h), for comparing the built
// trees with the schema tables. A tool of the test build; never installed.
// Exit status: 0, 1 when the declaration failed (its check lines are on
// standard error), 2 for a bad command line.
#include <cstdio>

#include "lib/user/log.h"
#include "lib/vmdbschema/schemaDump.h"

int main(int argc, char **argv) {
  if (argc != 2 || !VmdbSchemaDump_IsOption(argv[1])) {
    fprintf(stderr, "usage: vmdbschema-dump --shared | --vm | --user | --host | --proj | --full | "
                    "--reduced\n");
    return 2;
  }
  Warning_SetLogOnly(FALSE); // check lines go to standard error
  VmdbDb *db = NULL;
  if (Vmdb_AllocDb(&db) != VMDB_S_OK) {
    fprintf(stderr, "vmdbschema-dump: cannot create a database\n");
    return 1;
  }
  VmdbResult r = VmdbSchemaDump_Declare(db, argv[1]);
  int32 lines = VmdbSchemaDump_Write(db, stdout);
  Vmdb_FreeDb(db);
  if (lines < 0) {
    fprintf(stderr, "vmdbschema-dump: cannot write the dump\n");
    return 1;
  }
  if (r < 0) {
    fprintf(stderr, "vmdbschema-dump: declaration failed: %d\n", r);
    return 1;
  }
  return 0;
}
