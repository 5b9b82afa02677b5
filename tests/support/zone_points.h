// Places on either side of the zone borders of large countries, with the zone each lies in
// (city coordinates from public gazetteers, zones from the tz database), for the accuracy of
// zones derived offline: read by the offline tests and printed by the offline benchmark.
#pragma once

namespace orbisto::test {

struct TZonePoint {
  const char* Place;
  const char* Country;
  double Latitude;
  double Longitude;
  const char* Zone;
};

inline constexpr TZonePoint kZoneBorderPoints[] = {
    // United States: Mountain / Central in Texas, Pacific / Mountain in Idaho, Arizona,
    // Indiana and Kentucky, Central / Eastern in Florida.
    {"El Paso", "US", 31.7619, -106.4850, "America/Denver"},
    {"Midland", "US", 31.9973, -102.0779, "America/Chicago"},
    {"Boise", "US", 43.6150, -116.2023, "America/Boise"},
    {"Moscow (Idaho)", "US", 46.7324, -117.0002, "America/Los_Angeles"},
    {"Phoenix", "US", 33.4484, -112.0740, "America/Phoenix"},
    {"Las Vegas", "US", 36.1699, -115.1398, "America/Los_Angeles"},
    {"Gary", "US", 41.5934, -87.3464, "America/Chicago"},
    {"Indianapolis", "US", 39.7684, -86.1581, "America/Indiana/Indianapolis"},
    {"Louisville", "US", 38.2527, -85.7585, "America/Kentucky/Louisville"},
    {"Pensacola", "US", 30.4213, -87.2169, "America/Chicago"},
    {"Tallahassee", "US", 30.4383, -84.2807, "America/New_York"},
    {"Detroit", "US", 42.3314, -83.0458, "America/Detroit"},
    // Canada: Pacific / Mountain / Saskatchewan / Central / Eastern / Atlantic / Newfoundland.
    {"Vancouver", "CA", 49.2827, -123.1207, "America/Vancouver"},
    {"Calgary", "CA", 51.0447, -114.0719, "America/Edmonton"},
    {"Regina", "CA", 50.4452, -104.6189, "America/Regina"},
    {"Winnipeg", "CA", 49.8951, -97.1384, "America/Winnipeg"},
    {"Thunder Bay", "CA", 48.3809, -89.2477, "America/Toronto"},
    {"Halifax", "CA", 44.6488, -63.5752, "America/Halifax"},
    {"St. John's", "CA", 47.5615, -52.7126, "America/St_Johns"},
    // Brazil: four offsets and the states that keep their own zone.
    {"Sao Paulo", "BR", -23.5505, -46.6333, "America/Sao_Paulo"},
    {"Campo Grande", "BR", -20.4697, -54.6201, "America/Campo_Grande"},
    {"Cuiaba", "BR", -15.6014, -56.0979, "America/Cuiaba"},
    {"Manaus", "BR", -3.1190, -60.0217, "America/Manaus"},
    {"Rio Branco", "BR", -9.9754, -67.8249, "America/Rio_Branco"},
    {"Belem", "BR", -1.4558, -48.4902, "America/Belem"},
    {"Fortaleza", "BR", -3.7319, -38.5267, "America/Fortaleza"},
    {"Recife", "BR", -8.0476, -34.8770, "America/Recife"},
    // Russia, west to east.
    {"Kaliningrad", "RU", 54.7104, 20.4522, "Europe/Kaliningrad"},
    {"Moscow", "RU", 55.7558, 37.6173, "Europe/Moscow"},
    {"Samara", "RU", 53.1959, 50.1002, "Europe/Samara"},
    {"Yekaterinburg", "RU", 56.8389, 60.6057, "Asia/Yekaterinburg"},
    {"Omsk", "RU", 54.9885, 73.3242, "Asia/Omsk"},
    {"Novosibirsk", "RU", 55.0084, 82.9357, "Asia/Novosibirsk"},
    {"Krasnoyarsk", "RU", 56.0153, 92.8932, "Asia/Krasnoyarsk"},
    {"Irkutsk", "RU", 52.2870, 104.3050, "Asia/Irkutsk"},
    {"Vladivostok", "RU", 43.1198, 131.8869, "Asia/Vladivostok"},
    // Australia: Queensland keeps standard time, New South Wales does not; Broken Hill keeps
    // South Australia's time.
    {"Gold Coast", "AU", -28.0167, 153.4000, "Australia/Brisbane"},
    {"Byron Bay", "AU", -28.6474, 153.6020, "Australia/Sydney"},
    {"Broken Hill", "AU", -31.9539, 141.4539, "Australia/Broken_Hill"},
    {"Mildura", "AU", -34.2080, 142.1246, "Australia/Melbourne"},
    {"Adelaide", "AU", -34.9285, 138.6007, "Australia/Adelaide"},
    {"Darwin", "AU", -12.4634, 130.8456, "Australia/Darwin"},
    {"Perth", "AU", -31.9505, 115.8605, "Australia/Perth"},
    {"Hobart", "AU", -42.8821, 147.3272, "Australia/Hobart"},
    // Mexico: the border states and the south-east.
    {"Tijuana", "MX", 32.5149, -117.0382, "America/Tijuana"},
    {"Hermosillo", "MX", 29.0729, -110.9559, "America/Hermosillo"},
    {"Ciudad Juarez", "MX", 31.6904, -106.4245, "America/Ciudad_Juarez"},
    {"Chihuahua", "MX", 28.6320, -106.0691, "America/Chihuahua"},
    {"Mazatlan", "MX", 23.2494, -106.4111, "America/Mazatlan"},
    {"Monterrey", "MX", 25.6866, -100.3161, "America/Monterrey"},
    {"Matamoros", "MX", 25.8690, -97.5027, "America/Matamoros"},
    {"Mexico City", "MX", 19.4326, -99.1332, "America/Mexico_City"},
    {"Cancun", "MX", 21.1619, -86.8515, "America/Cancun"},
};

}  // namespace orbisto::test
