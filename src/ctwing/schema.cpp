#include "ctwing/schema.hpp"

namespace tarvex::ctwing {

// An object literal in parentheses, not strict JSON: "validate" is a function the
// form builder calls with the field's value and the whole form's values.
const std::string_view schema = R"SCHEMA(({
  "title": "ovra驱动",
  "key": "tarvex",
  "model": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "模型配置",
        "properties": {
          "tenantId": {
            "type": "string",
            "title": "tenantId"
          },
          "token": {
            "type": "string",
            "title": "token"
          },
          "topic": {
            "type": "string",
            "title": "topic"
          },
          "parseHandle": {
            "type": "string",
            "title": "接收数据处理脚本",
            "fieldType": "deviceScriptEdit"
          },
          "commandHandle": {
            "type": "string",
            "title": "发送命令处理脚本",
            "fieldType": "deviceScriptEdit"
          },
          "ak": {
            "type": "string",
            "title": "AppKey"
          },
          "sk": {
            "type": "string",
            "title": "Secret"
          },
          "masterKey": {
            "type": "string",
            "title": "masterKey"
          },
          "operator": {
            "type": "string",
            "title": "operator"
          },
          "productID": {
            "type": "string",
            "title": "productId"
          },
          "network": {
            "type": "object",
            "title": "通讯监控参数",
            "properties": {
              "timeout": {
                "type": "number",
                "title": "通讯超时时间(s)",
                "description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
              }
            },
            "form": [
              {
                "key": "timeout",
                "validate": (value, values) => {
                  if (value <= values.settings.interval) {
                    return '需大于采集周期';
                  }
                  return null;
                }
              }
            ]
          }
        }
      },
      "tags": {
        "type": "array",
        "title": "数据点",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "名称"
            },
            "id": {
              "type": "string",
              "title": "标识"
            },
            "unit": {
              "type": "string",
              "title": "单位"
            }
          }
        }
      },
      "commands": {
        "type": "array",
        "title": "命令",
        "items": {
          "type": "object",
          "properties": {}
        }
      }
    }
  },
  "device": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "设备配置",
        "properties": {
          "deviceCustomID": {
            "type": "string",
            "title": "设备标识"
          },
          "ctwingDeviceID": {
            "type": "string",
            "title": "天翼云平台设备ID"
          },
          "deviceProtoID": {
            "type": "string",
            "title": "自定义设备协议标识"
          }
        },
        "required": [
          "deviceCustomID"
        ]
      },
      "tags": {
        "type": "array",
        "title": "数据点",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "名称"
            },
            "id": {
              "type": "string",
              "title": "标识"
            }
          }
        }
      }
    }
  }
}))SCHEMA";

}  // namespace tarvex::ctwing
