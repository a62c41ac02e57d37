// Present so the include above names a real file.
#pragma once
