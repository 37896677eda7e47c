// Icon 101: a waveform cut in three, 32 x 32 in a handful of colours, as XPM text.
#include "platform/win_api.h"
#include "ui/resource_ids.h"

namespace {

// The picture is plain XPM data that kMainIcon hands out by pointer. The first string promises 32
// columns, 32 rows, 6 colours and 1 character per pixel, so 6 colour strings and then 32 rows of
// 32 characters must follow, 39 strings in all. A new colour needs its own string and a higher
// count; "." is transparent and rounds the corners.
const char* const kMainIconXpm[] = {
    "32 32 6 1",
    "# c #0B3D2E",
    ". c None",
    "j c #3FBF8F",
    "k c #041A13",
    "o c #FF9F1C",
    "w c #E8FFF4",
    "...kkkkkkkkkkkkkkkkkkkkkkkkkk...",
    ".kk##########################kk.",
    ".k############################k.",
    "k##############################k",
    "k#########o##########o#########k",
    "k#########o##########o#########k",
    "k#########o##########o#########k",
    "k#########o###w######o#########k",
    "k#########o###ww####wo#########k",
    "k#########o###jj###wwo#########k",
    "k#########o##wjj###jjo#########k",
    "k#######wwo##jjjw##jjo#########k",
    "k#######wjo##jjjj#wjjo###w#####k",
    "k######wjjo##jjjj#wjjow#www####k",
    "k##ww##wjjowwjjjj#jjjow#wjjw###k",
    "k##wwwwjjjowjjjjjwjjjoj#jjjjw##k",
    "k##jjjwjjjojjjjjjwjjjojwjjjjw##k",
    "k##wwwwjjjowjjjjjwjjjoj#jjjjw##k",
    "k##ww##wjjowwjjjj#jjjow#wjjw###k",
    "k######wjjo##jjjj#wjjow#www####k",
    "k#######wjo##jjjj#wjjo###w#####k",
    "k#######wwo##jjjw##jjo#########k",
    "k#########o##wjj###jjo#########k",
    "k#########o###jj###wwo#########k",
    "k#########o###ww####wo#########k",
    "k#########o###w######o#########k",
    "k#########o##########o#########k",
    "k#########o##########o#########k",
    "k##############################k",
    ".k############################k.",
    ".kk##########################kk.",
    "...kkkkkkkkkkkkkkkkkkkkkkkkkk..."
};

}  // namespace

// A namespace-scope const is private to its file by default, so extern is what lets
// main_dialog.cpp link to it.
extern const IconResource kMainIcon = {IDI_MAIN, kMainIconXpm};
