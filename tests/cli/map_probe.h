// What the map page's browser test and its benchmark measure in a page: the icons drawn in
// the view and how many pairs of them touch, and moving the view.
#pragma once

#include <string>

namespace orbisto::test {

// A JSON text: {"icons": drawn in the view, "overlaps": pairs of icons whose discs meet,
// "clipped": counts wider than their disc}. A dot's stroke reaches a pixel past its path.
inline constexpr const char* kIconProbe = R"js((function () {
  var view = document.getElementById('map').getBoundingClientRect();
  var icons = [], clipped = 0;
  document.querySelectorAll('.orbisto-cluster, path.orbisto-point').forEach(function (e) {
    var r = e.getBoundingClientRect();
    // Leaflet empties the path of a dot outside the part of the map it draws.
    if (r.width === 0 || r.height === 0 || r.right < view.left || r.left > view.right ||
        r.bottom < view.top || r.top > view.bottom) {
      return;
    }
    var dot = e.tagName.toLowerCase() === 'path';
    icons.push({ x: r.left + r.width / 2, y: r.top + r.height / 2,
                 r: Math.max(r.width, r.height) / 2 + (dot ? 1 : 0) });
    var label = dot ? null : e.querySelector('span');
    if (label && label.getBoundingClientRect().width > r.width - 4) { ++clipped; }
  });
  var overlaps = 0;
  for (var i = 0; i < icons.length; ++i) {
    for (var j = i + 1; j < icons.length; ++j) {
      var dx = icons[i].x - icons[j].x, dy = icons[i].y - icons[j].y, reach = icons[i].r + icons[j].r;
      if (dx * dx + dy * dy < reach * reach - 0.5) { ++overlaps; }
    }
  }
  return JSON.stringify({ icons: icons.length, overlaps: overlaps, clipped: clipped });
})())js";

// Moves the page's map to a view at once (no animation); the page redraws before it returns.
inline std::string SetViewScript(double pLatitude, double pLongitude, int pZoom) {
  return "orbisto.map.setView([" + std::to_string(pLatitude) + "," + std::to_string(pLongitude) +
         "]," + std::to_string(pZoom) + ",{animate:false}); true";
}

}  // namespace orbisto::test
