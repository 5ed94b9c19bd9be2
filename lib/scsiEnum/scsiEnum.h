// SCSI enumeration: finding, looking up, using and releasing a host SCSI device
// for a block-list extent. This host has none: every entry ends the process, so
// callers refuse such a disk before they reach these entries.
#pragma once

void ScsiEnum_Unsupported1(void);
void ScsiEnum_Unsupported2(void);
void ScsiEnum_Unsupported3(void);
void ScsiEnum_Unsupported4(void);
void ScsiEnum_Unsupported5(void);
