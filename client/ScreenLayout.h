// Where the parts of the progress picture sit on a W x H frame: the one
// place that knows the bar's and the texts' geometry.
#pragma once

namespace screenlayout {

// Row the bar and the percentage lines hang from.
inline int baseRow(int height)
{
    return height * 75 / 100;
}

// The bar: a black track and up to ten segments on it; all corners inclusive.
struct ProgressBar {
    static const int kTrackSpan = 645;   // left .. left + 645: 646 pixels
    static const int kSegmentStep = 65;  // 61 pixels of segment, 4 of gap
    static const int kSegmentSpan = 60;
    static const int kSegments = 10;

    int left;
    int top;
    int bottom;

    static ProgressBar on(int width, int height)
    {
        const int base = baseRow(height);
        return ProgressBar{(width - kTrackSpan) / 2, base - 30, base - 25};
    }
    int trackRight() const { return left + kTrackSpan; }
    int segmentLeft(int i) const { return left + kSegmentStep * i; }
    int segmentRight(int i) const { return segmentLeft(i) + kSegmentSpan; }
    // One segment per full ten percent; percent is already limited to 100.
    static int litSegments(int percent) { return percent / 10; }
};

// Text rows, each the top of a band one font height tall.
inline int percentRowNormal(int height, int fontHeight)
{
    return baseRow(height) - 45 - fontHeight;
}
inline int percentRowSync(int height, int fontHeight)
{
    return baseRow(height) - 65 - fontHeight;
}
inline int warningRow(int height, int fontHeight)
{
    const int y = height - fontHeight - 15;
    return y < 0 ? 0 : y;
}

// The notes of the sync layout sit at fixed rows whatever the screen height.
const int kNotesLeft = 40;
const int kNotesBottom = 570;

// The logo's size and where it sits: centred.
const int kLogoWidth = 632;
const int kLogoHeight = 110;
inline int logoLeft(int width)
{
    return (width - kLogoWidth) / 2;
}
inline int logoTop(int height)
{
    return (height - kLogoHeight) / 2;
}

}  // namespace screenlayout
