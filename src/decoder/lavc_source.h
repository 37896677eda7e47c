// The AAC and ALAC backend's test seam.
#pragma once

// Packets a fresh AAC decoder decodes and throws away before each block, for every
// stream opened after the call; below 0, the default, leaves the backend's own. Tests cut
// it short to show that their seek tables catch a preroll too short; the program never
// calls it.
void SetLavcPrerollForTesting(int packets);
