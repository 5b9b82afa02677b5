/*
 * Collects located lookup records and renders them as one self-contained HTML map page. Add groups
 * records by exact coordinates and keeps three tallies: per place, per country and overall. Page
 * then reads Leaflet and the country shapes from disk, writes the tallies into the page as JSON,
 * and appends a script that draws them in the browser. Text from records and files passes through
 * ScriptString or Inlined before it enters the markup, and the script hashes are taken from the
 * final script text. Page leaves the tallies unchanged, so more records can be added and the page
 * made again.
 */
#include <orbisto/map.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lookup/core/framework/lookup.h"
#include "lookup/core/offline/countries.h"
#include "lookup/helpers/map_texts.h"
#include "lookup/platform/json.h"
#include "lookup/platform/sha256.h"

namespace orbisto {

namespace {

// A popup lists at most this many addresses, while the place's Count goes on rising. The script
// shows the difference: with 8 records at a place, five addresses are listed, then "and 3 more".
constexpr std::size_t kAddressesShown = 5;

// The page's own look and behaviour; Leaflet and the shapes come before it.
constexpr const char* kStyle = R"css(
html, body, #map { height: 100%; margin: 0; }
#map { background: #cfe3f3; }
.orbisto-cluster { box-sizing: border-box; border: 2px solid #fff; border-radius: 50%;
  color: #fff; font: bold 12px sans-serif; display: flex; align-items: center;
  justify-content: center; box-shadow: 0 0 3px rgba(0, 0, 0, 0.55); white-space: nowrap; }
.orbisto-c0 { background: #3d7cc9; } .orbisto-c1 { background: #2c63ad; }
.orbisto-c2 { background: #214e94; } .orbisto-c3 { background: #183b7a; }
.orbisto-c4 { background: #102a60; }
.orbisto-legend { background: #fff; padding: 6px 9px; font: 12px sans-serif; line-height: 19px;
  border-radius: 4px; box-shadow: 0 0 6px rgba(0, 0, 0, 0.3);
  max-width: calc(100vw - 30px); box-sizing: border-box; }
.orbisto-legend summary { font-weight: bold; cursor: pointer; white-space: nowrap; }
path.leaflet-interactive:focus { outline: none; }
.orbisto-legend i { display: inline-block; width: 14px; height: 14px; margin-right: 6px;
  vertical-align: middle; border: 1px solid #999; }
.orbisto-popup div { margin: 1px 0; }
@media (max-width: 360px), (max-height: 300px) {
  .orbisto-legend { padding: 3px 6px; font-size: 11px; line-height: 16px; }
  .leaflet-control-attribution { font-size: 9px; }
}
)css";

constexpr const char* kScript = R"js(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('orbisto-data').textContent);
  var world = JSON.parse(document.getElementById('orbisto-world').textContent);
  var T = data.texts;
  var colours = ['#fee8c8', '#fdbb84', '#fc8d59', '#e34a33', '#b30000'];
  var largest = 0;
  Object.keys(data.countries).forEach(function (id) {
    largest = Math.max(largest, data.countries[id]);
  });

  function grouped(n) {
    var digits = String(n);
    var head = digits.length % 3 || 3;
    var out = digits.slice(0, head);
    for (var i = head; i < digits.length; i += 3) { out += T.separator + digits.slice(i, i + 3); }
    return out;
  }
  function counted(n, one, many) { return (n === 1 ? one : many).replace('{n}', grouped(n)); }

  // Five classes on a logarithmic scale, the largest country in the last.
  var scale = 4.999;
  function classOf(n) {
    return largest <= 1 ? 4 : Math.floor(scale * Math.log(n) / Math.log(largest));
  }

  // TopoJSON (quantised, delta-coded arcs) to GeoJSON features.
  function features(topology) {
    var t = topology.transform;
    var arcs = topology.arcs.map(function (arc) {
      var x = 0, y = 0;
      return arc.map(function (p) {
        if (!t) { return [p[0], p[1]]; }
        x += p[0]; y += p[1];
        return [x * t.scale[0] + t.translate[0], y * t.scale[1] + t.translate[1]];
      });
    });
    // Shapes that cross the antimeridian (Russia, Fiji) are kept whole on a flat map by
    // letting their longitudes run past 180 rather than jump back across the world.
    function ring(indexes) {
      var points = [];
      indexes.forEach(function (i) {
        var arc = i >= 0 ? arcs[i] : arcs[~i].slice().reverse();
        arc.forEach(function (p, k) {
          if (k === 0 && points.length > 0) { return; }
          var lon = p[0];
          if (points.length > 0) {
            var previous = points[points.length - 1][0];
            while (lon - previous > 180) { lon -= 360; }
            while (lon - previous < -180) { lon += 360; }
          }
          points.push([lon, p[1]]);
        });
      });
      return points;
    }
    return topology.objects.countries.geometries.map(function (g) {
      var geometry = null;
      if (g.type === 'Polygon') {
        geometry = { type: 'Polygon', coordinates: g.arcs.map(ring) };
      } else if (g.type === 'MultiPolygon') {
        geometry = { type: 'MultiPolygon',
                     coordinates: g.arcs.map(function (p) { return p.map(ring); }) };
      }
      return { type: 'Feature', id: g.id, properties: g.properties || {}, geometry: geometry };
    }).filter(function (f) { return f.geometry !== null; });
  }

  function text(parent, tag, content) {
    var element = document.createElement(tag);
    element.textContent = content;
    parent.appendChild(element);
    return element;
  }

  var map = L.map('map', { minZoom: 1, maxZoom: 12, worldCopyJump: false, zoomControl: false });
  L.control.zoom({ zoomInTitle: T.zoomIn, zoomOutTitle: T.zoomOut }).addTo(map);
  map.attributionControl.addAttribution(T.countries);
  map.on('popupopen', function (e) {
    var close = e.popup.getElement().querySelector('.leaflet-popup-close-button');
    if (close) { close.setAttribute('aria-label', T.closePopup); close.title = T.closePopup; }
  });
  if (data.places.length === 1) {
    map.setView([data.places[0][0], data.places[0][1]], 4);
  } else {
    map.setView([20, 0], 2);
  }
  window.orbisto = { map: map };

  L.geoJSON(features(world), {
    style: function (f) {
      var n = data.countries[f.id] || 0;
      return { className: n ? 'orbisto-country orbisto-located' : 'orbisto-country',
               color: '#8c8c8c', weight: 0.6, fillOpacity: 1,
               fillColor: n ? colours[classOf(n)] : '#ececec' };
    },
    onEachFeature: function (f, layer) {
      var n = data.countries[f.id] || 0;
      var tip = document.createElement('span');
      tip.textContent = (data.names[f.id] || f.properties.name || '') + (n ? ': ' + grouped(n) : '');
      layer.bindTooltip(tip, { sticky: true });
    }
  }).addTo(map);

  // place: [latitude, longitude, count, [addresses], city, region, country, isp]
  var places = data.places;
  function placePopup(members) {
    var box = document.createElement('div');
    box.className = 'orbisto-popup';
    if (members.length === 1) {
      var p = places[members[0]];
      text(box, 'strong', [p[4], p[5], p[6]].filter(Boolean).join(', ') || T.unnamed);
      text(box, 'div', p[3].join(', ') + (p[2] > p[3].length ?
                                          ' ' + counted(p[2] - p[3].length, T.andMore, T.andMore) :
                                          ''));
      if (p[7]) { text(box, 'div', p[7]); }
      return box;
    }
    var total = 0;
    members.forEach(function (i) { total += places[i][2]; });
    text(box, 'strong', counted(total, T.address1, T.addressN) + ' ' +
                        counted(members.length, T.atPlace1, T.atPlaceN));
    members.slice().sort(function (a, b) { return places[b][2] - places[a][2] || a - b; })
      .slice(0, 8).forEach(function (i) {
        var p = places[i];
        text(box, 'div', ([p[4], p[6]].filter(Boolean).join(', ') || T.unnamed) + ': ' +
                         grouped(p[2]));
      });
    return box;
  }

  // Each place in Web Mercator's unit square, as Leaflet projects it.
  var count = places.length;
  var unitX = new Float64Array(count), unitY = new Float64Array(count);
  var limit = 85.0511287798;
  for (var i = 0; i < count; ++i) {
    var lat = Math.max(Math.min(places[i][0], limit), -limit) * Math.PI / 180;
    var sin = Math.sin(lat);
    unitX[i] = (places[i][1] + 180) / 360;
    unitY[i] = 0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI);
  }

  // An icon's radius in pixels: a lone address is a dot, anything more a disc wide enough for
  // its count.
  var measure = document.createElement('canvas').getContext('2d');
  measure.font = 'bold 12px sans-serif';
  var digitWidth = measure.measureText('0').width;
  var separatorWidth = measure.measureText(T.separator).width;
  var dot = 7, gap = 2;
  function diameter(n) {
    var digits = String(n).length;
    var label = digits * digitWidth + Math.floor((digits - 1) / 3) * separatorWidth;
    return Math.max(24 + 6 * Math.min(4, Math.floor(Math.log(n) / Math.LN10)),
                    Math.ceil(label) + 12);
  }

  // The clusters of one zoom over the whole world, so no pan can bring two icons together:
  // the busiest places gather their neighbours, then any two icons that would touch merge
  // until none does.
  // Points in square cells, each cell's points in a list threaded through one array: dense
  // while the cells are few, keyed by cell where the world is large.
  function Grid(cell, size, length) {
    this.cell = cell;
    this.columns = Math.ceil(size / cell) + 3;
    this.dense = this.columns * this.columns <= 1048576;
    this.heads = this.dense ? new Int32Array(this.columns * this.columns).fill(-1) : new Map();
    this.next = new Int32Array(length);
  }
  // The cell's key, one cell of margin on every side so neighbours of an edge cell exist.
  Grid.prototype.key = function (x, y, dx, dy) {
    return (Math.floor(x / this.cell) + 1 + dx) * this.columns + Math.floor(y / this.cell) + 1 + dy;
  };
  Grid.prototype.head = function (k) {
    if (this.dense) { return this.heads[k]; }
    var h = this.heads.get(k);
    return h === undefined ? -1 : h;
  };
  Grid.prototype.setHead = function (k, i) {
    if (this.dense) { this.heads[k] = i; } else { this.heads.set(k, i); }
  };
  Grid.prototype.add = function (k, i) { this.next[i] = this.head(k); this.setHead(k, i); };

  // The clusters of one zoom over the whole world, so no pan can bring two icons together:
  // the busiest places gather their neighbours, then any two icons that would touch merge
  // until none does.
  var weight = new Float64Array(count);
  for (var p = 0; p < count; ++p) { weight[p] = places[p][2]; }
  var clusterings = {};
  function clustersAt(zoom) {
    if (clusterings[zoom]) { return clusterings[zoom]; }
    var size = 256 * Math.pow(2, zoom);
    var reach = 40;
    var grid = new Grid(reach, size, count);
    // Backwards, so each cell lists its busiest place first.
    for (var i = count - 1; i >= 0; --i) {
      grid.add(grid.key(unitX[i] * size, unitY[i] * size, 0, 0), i);
    }
    var taken = new Uint8Array(count);
    var all = [];
    for (var seed = 0; seed < count; ++seed) {
      if (taken[seed]) { continue; }
      var sx = unitX[seed] * size, sy = unitY[seed] * size;
      var c = { x: 0, y: 0, n: 0, members: [] };
      for (var dx = -1; dx <= 1; ++dx) {
        for (var dy = -1; dy <= 1; ++dy) {
          var k = grid.key(sx, sy, dx, dy);
          var previous = -1;
          for (var j = grid.head(k); j >= 0; j = grid.next[j]) {
            var ox = unitX[j] * size - sx, oy = unitY[j] * size - sy;
            if (ox * ox + oy * oy > reach * reach) { previous = j; continue; }
            taken[j] = 1;
            c.x += unitX[j] * size * weight[j]; c.y += unitY[j] * size * weight[j];
            c.n += weight[j];
            c.members.push(j);
            // Out of its cell's list: no later seed looks at it again.
            if (previous < 0) { grid.setHead(k, grid.next[j]); } else {
              grid.next[previous] = grid.next[j];
            }
          }
        }
      }
      all.push(c);
    }
    all.forEach(function (c) { c.x /= c.n; c.y /= c.n; c.r = c.members.length === 1 && c.n === 1 ?
                                                         dot : diameter(c.n) / 2; });
    var merged = true;
    while (merged) {
      merged = false;
      var largestRadius = 0;
      all.forEach(function (c) { largestRadius = Math.max(largestRadius, c.r); });
      var near = new Grid(2 * largestRadius + gap, size, all.length);
      for (var index = all.length - 1; index >= 0; --index) {
        near.add(near.key(all[index].x, all[index].y, 0, 0), index);
      }
      var gone = new Uint8Array(all.length);
      for (var a = 0; a < all.length; ++a) {
        if (gone[a]) { continue; }
        var ca = all[a];
        var ax = ca.x, ay = ca.y;  // its cell, from where it stood when the pass began
        for (var ex = -1; ex <= 1; ++ex) {
          for (var ey = -1; ey <= 1; ++ey) {
            for (var b = near.head(near.key(ax, ay, ex, ey)); b >= 0; b = near.next[b]) {
              if (b === a || gone[b]) { continue; }
              var cb = all[b];
              var fx = ca.x - cb.x, fy = ca.y - cb.y, touch = ca.r + cb.r + gap;
              if (fx * fx + fy * fy < touch * touch) {
                var n = ca.n + cb.n;
                ca.x = (ca.x * ca.n + cb.x * cb.n) / n;
                ca.y = (ca.y * ca.n + cb.y * cb.n) / n;
                ca.n = n;
                for (var t = 0; t < cb.members.length; ++t) { ca.members.push(cb.members[t]); }
                ca.r = diameter(n) / 2;
                gone[b] = 1;
                merged = true;
              }
            }
          }
        }
      }
      if (merged) { all = all.filter(function (c, index) { return !gone[index]; }); }
    }
    all.forEach(function (c) {
      c.lat = Math.atan(Math.sinh(Math.PI * (1 - 2 * c.y / size))) * 180 / Math.PI;
      c.lng = c.x / size * 360 - 180;
    });
    clusterings[zoom] = all;
    return all;
  }

  var points = L.layerGroup().addTo(map);
  function redraw() {
    points.clearLayers();
    var zoom = map.getZoom();
    var bounds = map.getPixelBounds();
    var padX = bounds.getSize().x / 4, padY = bounds.getSize().y / 4;
    var clusters = 0, single = 0, shown = 0;
    clustersAt(zoom).forEach(function (c) {
      if (c.x < bounds.min.x - padX || c.x > bounds.max.x + padX ||
          c.y < bounds.min.y - padY || c.y > bounds.max.y + padY) { return; }
      var at = L.latLng(c.lat, c.lng);
      shown += c.n;
      var popup = function () { return placePopup(c.members); };
      if (c.n === 1) {
        ++single;
        L.circleMarker(at, { className: 'orbisto-point', radius: dot - 1, color: '#fff',
                             weight: 2, fillColor: '#1f5fa8', fillOpacity: 0.95 })
          .bindPopup(popup).addTo(points);
        return;
      }
      ++clusters;
      var d = 2 * c.r;
      var tone = Math.min(4, Math.floor(Math.log(c.n) / Math.LN10));
      var marker = L.marker(at, { icon: L.divIcon({ className: 'orbisto-cluster orbisto-c' + tone,
        html: '<span>' + grouped(c.n) + '</span>', iconSize: [d, d] }),
        title: counted(c.n, T.address1, T.addressN) });
      marker.bindPopup(popup);
      if (c.members.length > 1) {
        marker.on('click', function () {
          if (map.getZoom() < map.getMaxZoom()) {
            marker.closePopup();
            map.setView(at, Math.min(map.getMaxZoom(), map.getZoom() + 2));
          }
        });
      }
      marker.addTo(points);
    });
    document.body.setAttribute('data-clusters', clusters);
    document.body.setAttribute('data-points', single);
    document.body.setAttribute('data-shown', shown);
  }
  map.on('zoomend moveend', redraw);
  redraw();

  // A narrow map keeps its legend folded, a click away.
  var legend = L.control({ position: 'bottomright' });
  var folder = null, title = null;
  legend.onAdd = function () {
    folder = L.DomUtil.create('details', 'orbisto-legend');
    L.DomEvent.disableClickPropagation(folder);
    title = text(folder, 'summary', T.legend);
    var low = 1;
    for (var i = 0; i < 5 && low <= largest; ++i) {
      // The last count of class i, found from the class of its neighbours.
      var high = i === 4 ? largest : Math.ceil(Math.pow(largest, (i + 1) / scale)) - 1;
      while (high < largest && classOf(high + 1) <= i) { ++high; }
      while (high >= low && classOf(high) > i) { --high; }
      if (high < low) { continue; }
      var row = text(folder, 'div', low === high ? grouped(low) :
                                    grouped(low) + '\u2013' + grouped(high));
      var swatch = document.createElement('i');
      swatch.style.background = colours[classOf(low)];
      row.insertBefore(swatch, row.firstChild);
      low = high + 1;
    }
    text(folder, 'div', counted(data.located, T.located1, T.locatedN) + ' ' +
                        counted(places.length, T.atPlace1, T.atPlaceN));
    return folder;
  };
  legend.addTo(map);
  var wide = null;
  function fold() {
    var now = window.innerWidth >= 480 && window.innerHeight >= 360;
    if (now !== wide) { wide = now; folder.open = now; }
    title.textContent = window.innerWidth >= 360 ? T.legend : T.legendShort;
  }
  window.addEventListener('resize', fold);
  fold();
  document.body.setAttribute('data-countries', document.querySelectorAll('.orbisto-country').length);
  document.body.setAttribute('data-ready', '1');
})();
)js";

std::string ReadPart(const std::string& pDirectory, const char* pName) {
  const std::string path = pDirectory + "/" + pName;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // A file that failed to open leaves its stream in a failed state, and an empty one opens well
  // but yields no text. Both stop here with the path tried, rather than give a page without its
  // script, style or shapes.
  if (!file || text.str().empty()) {
    throw std::runtime_error("the map's " + std::string(pName) + " is not installed (" + path +
                             "): run scripts/install-data, or set ORBISTO_MAP_DIR");
  }
  return text.str();
}

// Outside text placed inside a <script> or <style> element can never close it.
std::string Inlined(std::string pText, std::string_view pClosing) {
  // The step of 2 moves past this "</" whether or not it was changed; without it, a tag that
  // doesn't match pClosing would be found again forever. After a change the search resumes on the
  // slash, which can't begin another match.
  for (std::size_t at = 0; (at = pText.find("</", at)) != std::string::npos; at += 2) {
    std::string tag = pText.substr(at + 2, pClosing.size());
    // HTML matches tag names in any letter case, so "</SCRIPT" has to count as well. Only the copy
    // is lowered, and pClosing must come in lower case.
    for (char& c : tag) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (tag == pClosing) {
      // In a JavaScript string or in JSON, "\/" reads as a plain slash, so the value stays the
      // same there while the HTML parser no longer sees an end tag.
      pText.replace(at, 2, "<\\/");
    }
  }
  return pText;
}

// JSON text inside a script element: ASCII only, no "<" at all.
std::string ScriptString(std::string_view pText) {
  std::string json = EscapeJSONString(pText);
  for (std::size_t at = 0; (at = json.find('<', at)) != std::string::npos;) {
    json.replace(at, 1, "\\u003C");
  }
  return json;
}

// A policy source for an inline script: its text's SHA-256, so only these scripts run.
std::string ScriptHash(std::string_view pScript) {
  // The browser hashes the exact text between the script tags, so pScript must be that text, line
  // breaks included. One byte of difference makes the browser refuse to run the script.
  const auto digest = Sha256(pScript);
  return "'sha256-" + Base64(digest.data(), digest.size()) + "'";
}

// Every ISO country's name in the page's language by its numeric code, as the shapes name
// them: iso-codes' translation where there is one, else the English name.
std::string CountryNames(const std::unordered_map<std::string, std::string>& pTranslated) {
  // Builds a JSON object by trying all 676 codes from AA to ZZ on FindCountry, which fixes the
  // order of the names. Codes it doesn't know, and countries with no numeric code, are skipped.
  // The script looks names up by a shape's id, so the keys are numeric codes, not letters.
  std::string names = "{";
  for (char first = 'A'; first <= 'Z'; ++first) {
    for (char second = 'A'; second <= 'Z'; ++second) {
      // There is no terminating zero, so the view is given its length of 2.
      const char code[] = {first, second};
      const TCountry* country = FindCountry(std::string_view(code, 2));
      if (country == nullptr || country->Numeric.empty()) {
        continue;
      }
      // Translations are keyed by English name, so a name spelled differently in the catalogue
      // finds nothing and stays in English.
      const auto found = pTranslated.find(std::string(country->Name));
      names += (names.size() > 1 ? "," : "") + ScriptString(country->Numeric) + ":" +
               ScriptString(found != pTranslated.end() ? std::string_view(found->second)
                                                       : country->Name);
    }
  }
  return names + "}";
}

// Gives the shortest text that reads back as the same double, with a point as the decimal mark
// whatever the locale, so 51.5 becomes "51.5". Add uses it for place keys and Page for JSON
// numbers. Values must be finite, since an infinity would come out as "inf", which is no JSON
// number.
std::string Number(double pValue) {
  char text[32];
  // The shortest form of a double takes at most 24 characters, such as -2.2250738585072014e-308,
  // so 32 are enough and the error code needs no check.
  const auto result = std::to_chars(text, text + sizeof text, pValue);
  return std::string(text, result.ptr);
}

}  // namespace

TOrbistoMap::TOrbistoMap(std::string_view pLanguage) : FLanguage(pLanguage) {}

// Gives the tag that Page writes into the lang attribute, not the text the constructor got:
// "pt_br.UTF-8" gives "pt-BR" and "de" gives "en".
std::string TOrbistoMap::Language() const {
  return MapLanguage(FLanguage).Tag;
}

// Takes in one record and returns true, or returns false and changes no tally when the record has
// no usable position. Records aren't compared by address: the same address added twice counts
// twice and can be listed twice.
bool TOrbistoMap::Add(const IOrbistoResponse& pRecord) {
  const auto latitude = static_cast<double>(pRecord.GetLatitude());
  const auto longitude = static_cast<double>(pRecord.GetLongitude());
  // A record of another origin may still hold what no JSON number can say.
  if (!pRecord.HasPosition() || !IsPosition(latitude, longitude)) {
    return false;
  }
  // Places are grouped by the text of their coordinates, so just equal values share one:
  // 51.5,-0.12 and 51.5,-0.13 are two places. The lookup creates a missing entry, which is why it
  // comes after the position check.
  TPlace& place = FPlaces[Number(latitude) + "," + Number(longitude)];
  // The count is still zero only for a place the lookup has just created. Its names and ISP come
  // from that first record; later records at the same coordinates raise the count and may add an
  // address, but don't change these fields.
  if (place.Count++ == 0) {
    place.Latitude = latitude;
    place.Longitude = longitude;
    place.City = pRecord.GetCity();
    place.Region = pRecord.GetState();
    place.Country = pRecord.GetCountryName();
    place.CountryCode = pRecord.GetCountryCode();
    place.ISP = pRecord.GetISP();
  }
  if (place.Addresses.size() < kAddressesShown) {
    place.Addresses.push_back(pRecord.GetIP());
  }
  // A code FindCountry doesn't know leaves the country tally alone, yet the record still counts
  // for its place and in FLocated. The located total in the legend can therefore be higher than
  // the sum of the country counts.
  if (const TCountry* country = FindCountry(pRecord.GetCountryCode())) {
    ++FCountries[std::string(country->Numeric)];
  }
  ++FLocated;
  return true;
}

// Throws when a map part can't be read. With no records added it still gives a full page: the
// lists are empty, and the script opens on the world view. It centres on a place only when there
// is exactly one.
std::string TOrbistoMap::Page() const {
  const std::string directory = OrbistoMapDirectory();
  const std::string leaflet = ReadPart(directory, "leaflet.js");
  const std::string leafletStyle = ReadPart(directory, "leaflet.css");
  const std::string world = ReadPart(directory, "countries-110m.json");
  const TMapLanguage language = MapLanguage(FLanguage);
  // English has no catalogues, so this is empty then and the lookups below fall back to the
  // English names.
  const auto translated = CountryNameTranslations(language);

  // The JSON is put together by hand, and the script reads it by these key names. Countries go
  // under their numeric code because the script matches them with the ids of the shapes.
  std::string data = "{\"located\":" + std::to_string(FLocated) + ",\"countries\":{";
  const char* separator = "";
  for (const auto& [numeric, count] : FCountries) {
    data += separator + ScriptString(numeric) + ":" + std::to_string(count);
    separator = ",";
  }
  data += "},\"places\":[";
  separator = "";
  // Busiest first, so the page reads the same for the same records in any order.
  std::vector<const std::pair<const std::string, TPlace>*> places;
  for (const auto& entry : FPlaces) {
    places.push_back(&entry);
  }
  // The higher count goes first; equal counts are ordered by key, compared as text, so "10,20"
  // comes before "9,20". Keys are unique in FPlaces, so no two entries tie. The script uses a
  // place's position in this list as its index, and as its rank when it forms clusters.
  std::sort(places.begin(), places.end(), [](const auto* pLeft, const auto* pRight) {
    return pLeft->second.Count != pRight->second.Count ? pLeft->second.Count > pRight->second.Count
                                                       : pLeft->first < pRight->first;
  });
  for (const auto* entry : places) {
    const TPlace& place = entry->second;
    data += separator;
    separator = ",\n";
    // The script reads these fields by position: p[2] is the count, p[3] the addresses, p[7] the
    // ISP. Adding or moving one here means changing those indexes in kScript too.
    data += "[" + Number(place.Latitude) + "," + Number(place.Longitude) + "," +
            std::to_string(place.Count) + ",[";
    for (std::size_t i = 0; i < place.Addresses.size(); ++i) {
      data += (i > 0 ? "," : "") + ScriptString(place.Addresses[i]);
    }
    // The country in the page's language where the record's code names one.
    std::string_view country = place.Country;
    // The record's own country text stays when the code is unknown. The view borrows its text from
    // the place, from translated or from the country's entry, and is used before the loop moves
    // on.
    if (const TCountry* known = FindCountry(place.CountryCode); known != nullptr) {
      const auto found = translated.find(std::string(known->Name));
      country = found != translated.end() ? std::string_view(found->second) : known->Name;
    }
    data += "]," + ScriptString(place.City) + "," + ScriptString(place.Region) + "," +
            ScriptString(country) + "," + ScriptString(place.ISP) + "]";
  }
  // MapTextsJSON doesn't replace "<" as ScriptString does. Its texts are the fixed ones in kTexts,
  // none of which contains that character, and a new text has to keep to this.
  data += "],\"texts\":" + MapTextsJSON(language) + ",\"names\":" + CountryNames(translated) + "}";

  // The added line breaks are part of the script's text, so they are put in before hashing, and
  // this same string is written between the tags below.
  const std::string leafletScript = "\n" + Inlined(leaflet, "script") + "\n";

  // The tag goes into the attribute unescaped because MapLanguage builds it only as "en", "pt" or
  // "pt-" with two letters. The two data elements have the type application/json, which browsers
  // don't run, so they need no hash in the policy. 'unsafe-inline' is what lets the two style
  // elements apply.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"" + language.Tag +
      "\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Everything is in the page: nothing may be fetched, and only the page's own two
      // scripts run, whatever a part of it asks for.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src " +
      ScriptHash(leafletScript) + " " + ScriptHash(kScript) +
      "; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'\">\n"
      "<title>" +
      std::string(MapText(language, "title")) + "</title>\n<style>\n";
  // Leaflet's rules come first so that kStyle, in the later element, wins where both set the same
  // property with equal specificity.
  page += Inlined(leafletStyle, "style");
  page += "</style>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<div id=\"map\"></div>\n";
  // The order of the elements matters: the page's script looks up the map, data and world elements
  // as soon as it runs, and uses Leaflet's L, so all of these must come before it.
  page += "<script type=\"application/json\" id=\"orbisto-data\">" + data + "</script>\n";
  page += "<script type=\"application/json\" id=\"orbisto-world\">" + Inlined(world, "script") +
          "</script>\n";
  page += "<script>" + leafletScript + "</script>\n";
  page += "<script>";
  // Goes in as it stands, to match the hash taken of kScript above. Because it skips Inlined, the
  // script must not contain its own closing tag, or the element would end there.
  page += kScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// Tries ORBISTO_MAP_DIR, then XDG_DATA_HOME, then HOME; the first two count as unset when empty.
// ORBISTO_MAP_DIR is used as given, while the others get subfolders added: XDG_DATA_HOME=/data
// gives /data/orbisto/map. The directory isn't checked here; a wrong one shows up when ReadPart
// throws.
std::string OrbistoMapDirectory() {
  const char* setting = std::getenv("ORBISTO_MAP_DIR");
  if (setting != nullptr && *setting != '\0') {
    return setting;
  }
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && *dataHome != '\0') {
    return std::string(dataHome) + "/orbisto/map";
  }
  const char* home = std::getenv("HOME");
  // A null pointer can't be made into a string, so an unset HOME becomes empty text and the path
  // starts at the root.
  return std::string(home != nullptr ? home : "") + "/.local/share/orbisto/map";
}

}  // namespace orbisto
