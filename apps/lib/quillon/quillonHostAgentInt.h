// What the host agent's tests reach of it.
#pragma once

// The createVM handler's progress callback: logs "CreateVm Progress %d %%"
// with the handler's percentage as 90 % of the whole, truncated.
void QuillonHostAgentInt_Progress(void *data, int percent);
