// The built-in catalogues: country names and the Chinese region tree. Both are
// constants of the program, built on first use and never changed.

#include <string_view>
#include <utility>

#include "pkg/common/geo.h"

namespace qor::common {
namespace {

// Looked up by upper-cased ISO 3166-1 alpha-2 code.
constexpr std::pair<std::string_view, std::string_view> kCountryNames[] = {
    {"CN", "中国"}, {"US", "美国"}, {"HK", "中国香港"}, {"TW", "中国台湾"}, {"MO", "中国澳门"},
    {"RU", "俄罗斯"}, {"JP", "日本"}, {"KR", "韩国"}, {"SG", "新加坡"}, {"ES", "西班牙"},
    {"IN", "印度"}, {"DE", "德国"}, {"FR", "法国"}, {"GB", "英国"}, {"CA", "加拿大"},
    {"AU", "澳大利亚"}, {"BR", "巴西"}, {"NL", "荷兰"}, {"IT", "意大利"}, {"IR", "伊朗"},
    {"SE", "瑞典"}, {"VN", "越南"}, {"TH", "泰国"}, {"ID", "印度尼西亚"}, {"MY", "马来西亚"},
    {"PH", "菲律宾"}, {"UA", "乌克兰"}, {"PL", "波兰"}, {"TR", "土耳其"}, {"KP", "朝鲜"},
};

// Makes a node with no children. It marks where a branch ends at whatever level that happens, so
// it stands for a district, a city without listed districts or a whole province.
ChinaRegionNode N(const char* name) { return ChinaRegionNode{name, {}}; }

// Provinces, then cities, then districts, in the order the console shows
// them. Names carry no administrative suffix; the four municipalities are
// their own only city.
std::vector<ChinaRegionNode> BuildChinaRegions() {
  // Depth varies from branch to branch: 深圳 has districts, 东莞 beside it has none, and 香港 ends at
  // the top level, so code walking the tree must not count on three levels. A name alone does not
  // identify a node either: 吉林 is both a province and a city within it.
  return {
    {"北京", {{"北京", {N("朝阳"), N("海淀"), N("丰台"), N("西城"), N("东城")}}}},
    {"上海", {{"上海", {N("浦东"), N("黄浦"), N("徐汇"), N("静安")}}}},
    {"天津", {N("天津")}},
    {"重庆", {N("重庆")}},
    {"广东",
     {{"广州", {N("天河"), N("越秀"), N("海珠")}},
      {"深圳", {N("南山"), N("福田"), N("罗湖"), N("宝安")}},
      N("东莞"),
      N("佛山"),
      N("珠海"),
      N("惠州"),
      N("中山")}},
    {"浙江",
     {{"杭州", {N("西湖"), N("滨江"), N("余杭")}},
      N("宁波"),
      N("温州"),
      N("嘉兴"),
      N("金华")}},
    {"江苏", {N("南京"), N("苏州"), N("无锡"), N("常州"), N("南通")}},
    {"山东", {N("济南"), N("青岛"), N("烟台"), N("潍坊")}},
    {"四川", {N("成都"), N("绵阳"), N("德阳")}},
    {"湖北", {N("武汉"), N("宜昌"), N("襄阳")}},
    {"湖南", {N("长沙"), N("株洲"), N("湘潭")}},
    {"河南", {N("郑州"), N("洛阳"), N("开封")}},
    {"河北", {N("石家庄"), N("唐山"), N("保定")}},
    {"福建", {N("福州"), N("厦门"), N("泉州")}},
    {"安徽", {N("合肥"), N("芜湖"), N("蚌埠")}},
    {"陕西", {N("西安"), N("咸阳"), N("宝鸡")}},
    {"辽宁", {N("沈阳"), N("大连"), N("鞍山")}},
    {"吉林", {N("长春"), N("吉林")}},
    {"黑龙江", {N("哈尔滨"), N("大庆")}},
    {"江西", {N("南昌"), N("赣州")}},
    {"云南", {N("昆明"), N("大理")}},
    {"贵州", {N("贵阳"), N("遵义")}},
    {"广西", {N("南宁"), N("桂林")}},
    {"山西", {N("太原"), N("大同")}},
    {"内蒙古", {N("呼和浩特"), N("包头")}},
    {"新疆", {N("乌鲁木齐"), N("喀什")}},
    {"西藏", {N("拉萨")}},
    {"青海", {N("西宁")}},
    {"宁夏", {N("银川")}},
    {"海南", {N("海口"), N("三亚")}},
    {"甘肃", {N("兰州"), N("天水")}},
    N("香港"),
    N("澳门"),
    N("台湾"),
  };
}

// Converts a node and, by recursion, everything beneath it, keeping the order of the tree.
Json NodeJSON(const ChinaRegionNode& node) {
  Json out = Json::object();
  out["name"] = node.name;
  // A node without children leaves the key out instead of carrying an empty array: N("东莞") becomes
  // {"name": "东莞"}. Readers of the JSON have to test for the key.
  if (!node.children.empty()) {
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(NodeJSON(child));
    out["children"] = std::move(children);
  }
  return out;
}

}  // namespace

// Normalises the code first, so " cn " and "CN" both find 中国, then scans the table from the top.
std::string CountryName(std::string_view code) {
  std::string upper = ToUpper(TrimSpace(code));
  for (const auto& [c, name] : kCountryNames) {
    if (c == upper) return std::string(name);
  }
  // An unknown code comes back trimmed and upper-cased, not as it was passed: "xx" gives "XX".
  return upper;
}

// The tree is built by the first call, and the language makes that initialisation happen once even
// when threads race for it. Later calls return a reference to the same object, so nothing is
// copied.
const std::vector<ChinaRegionNode>& ChinaRegions() {
  static const std::vector<ChinaRegionNode> tree = BuildChinaRegions();
  return tree;
}

// Makes a new array on each call, so a caller may change its result without touching the shared
// tree.
Json ChinaRegionsJSON() {
  Json out = Json::array();
  for (const auto& province : ChinaRegions()) out.push_back(NodeJSON(province));
  return out;
}

}  // namespace qor::common
