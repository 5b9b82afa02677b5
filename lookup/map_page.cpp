/*
 * Collects located lookup results and turns them into one self-contained HTML map. Add groups
 * records by exact position and counts them per place and per country; Page writes these counts as
 * JSON into a document together with Leaflet, its style sheet and the country shapes read from the
 * map folder. The embedded script then draws everything in the browser. Text from outside is
 * escaped on its way into the page, by ScriptString for record values and by Inlined for whole
 * files, so it cannot end the element that holds it.
 */
#include <orbisto/map.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lookup/core.h"
#include "lookup/offline/countries.h"
#include "lookup/platform/json.h"

namespace orbisto {

namespace {

// Limits only the addresses listed per place; the count goes on, and the popup shows the
// difference as "and N more".
constexpr std::size_t kAddressesShown = 5;

// The page's own look and behaviour; Leaflet and the shapes come before it.
constexpr const char* kStyle = R"css(
html, body, #map { height: 100%; margin: 0; }
#map { background: #cfe3f3; }
.orbisto-cluster { background: rgba(179, 0, 0, 0.82); border: 2px solid #fff; border-radius: 50%;
  color: #fff; font: bold 12px sans-serif; display: flex; align-items: center;
  justify-content: center; box-shadow: 0 0 4px rgba(0, 0, 0, 0.45); }
.orbisto-legend { background: #fff; padding: 6px 9px; font: 12px sans-serif; line-height: 19px;
  border-radius: 4px; box-shadow: 0 0 6px rgba(0, 0, 0, 0.3); }
.orbisto-legend i { display: inline-block; width: 14px; height: 14px; margin-right: 6px;
  vertical-align: middle; border: 1px solid #999; }
.orbisto-popup div { margin: 1px 0; }
)css";

// Colours follow the logarithm of the count. With a largest country of 100, a count of 10 gives
// 4.999 * 0.5, so class 2, and 100 gives 4.999, so class 4; a factor of 5 would put it in a sixth
// class that has no colour. The legend for 100 reads 1–2, 3–6, 7–15, 16–39 and 40–100. Markers are
// grouped in cells of 60 pixels at the current zoom and placed at the average position weighted by
// count, so they are built again after each move.
constexpr const char* kScript = R"js(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('orbisto-data').textContent);
  var world = JSON.parse(document.getElementById('orbisto-world').textContent);
  var colours = ['#fee8c8', '#fdbb84', '#fc8d59', '#e34a33', '#b30000'];
  var largest = 0;
  Object.keys(data.countries).forEach(function (id) {
    largest = Math.max(largest, data.countries[id]);
  });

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

  var map = L.map('map', { minZoom: 1, maxZoom: 12, worldCopyJump: false });
  map.attributionControl.addAttribution('Countries: Natural Earth');
  if (data.places.length === 1) {
    map.setView([data.places[0][0], data.places[0][1]], 4);
  } else {
    map.setView([20, 0], 2);
  }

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
      tip.textContent = (f.properties.name || '') + (n ? ': ' + n : '');
      layer.bindTooltip(tip, { sticky: true });
    }
  }).addTo(map);

  // place: [latitude, longitude, count, [addresses], city, region, country, isp]
  function placePopup(places) {
    var box = document.createElement('div');
    box.className = 'orbisto-popup';
    if (places.length === 1) {
      var p = places[0];
      text(box, 'strong', [p[4], p[5], p[6]].filter(Boolean).join(', ') || 'Unnamed place');
      text(box, 'div', p[3].join(', ') + (p[2] > p[3].length ? ' and ' + (p[2] - p[3].length) +
                                          ' more' : ''));
      if (p[7]) { text(box, 'div', p[7]); }
      return box;
    }
    var total = places.reduce(function (s, p) { return s + p[2]; }, 0);
    text(box, 'strong', total + ' addresses at ' + places.length + ' places');
    places.slice().sort(function (a, b) { return b[2] - a[2]; }).slice(0, 8).forEach(function (p) {
      text(box, 'div', ([p[4], p[6]].filter(Boolean).join(', ') || 'Unnamed place') + ': ' + p[2]);
    });
    return box;
  }

  var points = L.layerGroup().addTo(map);
  var cell = 60;
  function redraw() {
    points.clearLayers();
    var zoom = map.getZoom();
    var view = map.getBounds().pad(0.25);
    var cells = {};
    data.places.forEach(function (p) {
      var at = L.latLng(p[0], p[1]);
      if (!view.contains(at)) { return; }
      var xy = map.project(at, zoom);
      var key = Math.floor(xy.x / cell) + ':' + Math.floor(xy.y / cell);
      var c = cells[key] || (cells[key] = { n: 0, lat: 0, lon: 0, places: [] });
      c.n += p[2]; c.lat += p[0] * p[2]; c.lon += p[1] * p[2];
      c.places.push(p);
    });
    var clusters = 0, single = 0, shown = 0;
    Object.keys(cells).forEach(function (key) {
      var c = cells[key];
      var at = L.latLng(c.lat / c.n, c.lon / c.n);
      shown += c.n;
      if (c.n === 1) {
        ++single;
        L.circleMarker(at, { className: 'orbisto-point', radius: 6, color: '#fff', weight: 2,
                             fillColor: '#1f5fa8', fillOpacity: 0.95 })
          .bindPopup(placePopup(c.places)).addTo(points);
        return;
      }
      ++clusters;
      var size = 26 + 6 * Math.min(4, Math.floor(Math.log(c.n) / Math.LN10));
      var marker = L.marker(at, { icon: L.divIcon({ className: 'orbisto-cluster',
        html: '<span>' + c.n + '</span>', iconSize: [size, size] }), title: c.n + ' addresses' });
      marker.bindPopup(placePopup(c.places));
      if (c.places.length > 1) {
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

  var legend = L.control({ position: 'bottomright' });
  legend.onAdd = function () {
    var box = L.DomUtil.create('div', 'orbisto-legend');
    text(box, 'strong', 'Addresses per country');
    var low = 1;
    for (var i = 0; i < 5 && low <= largest; ++i) {
      // The last count of class i, found from the class of its neighbours.
      var high = i === 4 ? largest : Math.ceil(Math.pow(largest, (i + 1) / scale)) - 1;
      while (high < largest && classOf(high + 1) <= i) { ++high; }
      while (high >= low && classOf(high) > i) { --high; }
      if (high < low) { continue; }
      var row = text(box, 'div', low === high ? String(low) : low + '\u2013' + high);
      var swatch = document.createElement('i');
      swatch.style.background = colours[classOf(low)];
      row.insertBefore(swatch, row.firstChild);
      low = high + 1;
    }
    text(box, 'div', data.located + ' located at ' + data.places.length +
                     (data.places.length === 1 ? ' place' : ' places'));
    return box;
  };
  legend.addTo(map);
  document.body.setAttribute('data-countries', document.querySelectorAll('.orbisto-country').length);
  document.body.setAttribute('data-ready', '1');
})();
)js";

std::string ReadPart(const std::string& pDirectory, const char* pName) {
  const std::string path = pDirectory + "/" + pName;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file is refused like a missing one, since the page would otherwise be built without
  // that part and fail only in the browser.
  if (!file || text.str().empty()) {
    throw std::runtime_error("the map's " + std::string(pName) + " is not installed (" + path +
                             "): run scripts/install-data, or set ORBISTO_MAP_DIR");
  }
  return text.str();
}

// Outside text placed inside a <script> or <style> element can never close it.
std::string Inlined(std::string pText, std::string_view pClosing) {
  // A browser ends a script or style element at its closing tag even inside a string, and in any
  // letter case. So the candidate is lowered first, and pClosing must be given in lower case: with
  // "script", "</SCRIPT" becomes "<\/SCRIPT", which means the same inside a JavaScript or JSON
  // string.
  for (std::size_t at = 0; (at = pText.find("</", at)) != std::string::npos; at += 2) {
    std::string tag = pText.substr(at + 2, pClosing.size());
    for (char& c : tag) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (tag == pClosing) {
      // The text grows by one character; moving on by 2 lands on the slash, so the same spot is
      // not matched again.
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

// Gives the shortest text that reads back as the same double, with a point whatever the locale,
// which JSON needs. Infinity and NaN would come out as words, so Add has to keep them away. Such a
// text has at most 24 characters and fits the buffer.
std::string Number(double pValue) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, pValue);
  return std::string(text, result.ptr);
}

}  // namespace

// Counts one record, or returns false and changes nothing when it has no usable position. Repeated
// addresses are not recognised: the same one added twice counts twice and may be listed twice.
bool TOrbistoMap::Add(const IOrbistoResponse& pRecord) {
  const auto latitude = static_cast<double>(pRecord.GetLatitude());
  const auto longitude = static_cast<double>(pRecord.GetLongitude());
  // A record of another origin may still hold what no JSON number can say.
  if (!pRecord.HasPosition() || !IsPosition(latitude, longitude)) {
    return false;
  }
  // Places are the same only if both numbers are exactly equal; 52.5 and 52.51 make two. The
  // lookup creates a missing place with a count of 0, which the next line uses to recognise it.
  TPlace& place = FPlaces[Number(latitude) + "," + Number(longitude)];
  // City, region, country and provider come from the first record at a position; later records
  // there add only to the count and the address list.
  if (place.Count++ == 0) {
    place.Latitude = latitude;
    place.Longitude = longitude;
    place.City = pRecord.GetCity();
    place.Region = pRecord.GetState();
    place.Country = pRecord.GetCountryName();
    place.ISP = pRecord.GetISP();
  }
  if (place.Addresses.size() < kAddressesShown) {
    place.Addresses.push_back(pRecord.GetIP());
  }
  // A country code that is not known leaves the record located and on the map but colours no
  // country, so the country counts can add up to less than FLocated. The numeric code is the key
  // because the script looks counts up by the id of each shape.
  if (const TCountry* country = FindCountry(pRecord.GetCountryCode())) {
    ++FCountries[std::string(country->Numeric)];
  }
  ++FLocated;
  return true;
}

// Builds the whole document in memory and leaves the collected records as they are. The installed
// parts are read first, so a missing one raises an exception before any other work.
std::string TOrbistoMap::Page() const {
  const std::string directory = OrbistoMapDirectory();
  const std::string leaflet = ReadPart(directory, "leaflet.js");
  const std::string leafletStyle = ReadPart(directory, "leaflet.css");
  const std::string world = ReadPart(directory, "countries-110m.json");

  std::string data = "{\"located\":" + std::to_string(FLocated) + ",\"countries\":{";
  // Empty before the first entry and a comma afterwards, since JSON allows no trailing comma.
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
    // Pointers into FPlaces avoid copying the places; they hold because nothing is added to it
    // while the page is built.
    places.push_back(&entry);
  }
  std::sort(places.begin(), places.end(), [](const auto* pLeft, const auto* pRight) {
    // Equal counts are ordered by the position key, which is unique, so the order is fully
    // determined.
    return pLeft->second.Count != pRight->second.Count ? pLeft->second.Count > pRight->second.Count
                                                       : pLeft->first < pRight->first;
  });
  for (const auto* entry : places) {
    const TPlace& place = entry->second;
    data += separator;
    separator = ",\n";
    // The script reads these values by index, from p[0] for the latitude to p[7] for the provider.
    // A change of order or number has to be made in kScript as well.
    data += "[" + Number(place.Latitude) + "," + Number(place.Longitude) + "," +
            std::to_string(place.Count) + ",[";
    for (std::size_t i = 0; i < place.Addresses.size(); ++i) {
      data += (i > 0 ? "," : "") + ScriptString(place.Addresses[i]);
    }
    data += "]," + ScriptString(place.City) + "," + ScriptString(place.Region) + "," +
            ScriptString(place.Country) + "," + ScriptString(place.ISP) + "]";
  }
  data += "]}";

  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Everything is in the page: nothing may be fetched, whatever a part of it asks for.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
      "<title>Orbisto map</title>\n<style>\n";
  page += Inlined(leafletStyle, "style");
  // The page's own rules follow Leaflet's, so they win where both are equally specific. They are a
  // constant without a closing tag and need no Inlined.
  page += "</style>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<div id=\"map\"></div>\n";
  // The type keeps the browser from running this block; the script reads it as text through its
  // id. ScriptString has already removed each "<" from the strings, so Inlined is not needed.
  page += "<script type=\"application/json\" id=\"orbisto-data\">" + data + "</script>\n";
  // The file goes in as it was read, so it does need Inlined; "\/" is a valid JSON escape and
  // parses back to a plain slash.
  page += "<script type=\"application/json\" id=\"orbisto-world\">" + Inlined(world, "script") +
          "</script>\n";
  // Leaflet has to come before kScript, which uses its global L as soon as it runs.
  page += "<script>\n" + Inlined(leaflet, "script") + "\n</script>\n";
  page += "<script>";
  // Placed last in the body because it looks up the map and data elements at once. It goes in
  // unchanged: the only "</" in it belongs to a span, which does not end a script element.
  page += kScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// Takes ORBISTO_MAP_DIR as it stands, then the orbisto/map folder under XDG_DATA_HOME, then the
// one under HOME: with HOME=/home/u that is /home/u/.local/share/orbisto/map. Empty variables
// count as unset. Whether the folder exists is not tested here; ReadPart names the path when a
// file cannot be read.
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
  // Without HOME the path starts at the root folder; the test also keeps a null pointer out of
  // std::string.
  return std::string(home != nullptr ? home : "") + "/.local/share/orbisto/map";
}

}  // namespace orbisto
