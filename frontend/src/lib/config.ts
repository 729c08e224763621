import { defaultZone } from "./site.svelte";

// The configuration sections that templates, bulk configuration and a terminal's page edit.

export interface ConfigSections {
  display: { displayBrightness: number };
  volume: { soundVolume: number };
  language: { language: string };
  fakeEyeDetection: { fakeEyeDetection: boolean };
  dateTime: { timezone: string; automaticDateTime: boolean; ntp: string; dateformat: number; time?: string };
  wiegandConfig: {
    enableWiegandIn: boolean;
    wiegandInFormatIDs: string[];
    wiegandInIgnoreFacilityCode: boolean;
    enableWiegandOut: boolean;
    wiegandOutPulseWidthInterval: string;
  };
}

export const SECTION_KEYS = ["display", "volume", "language", "fakeEyeDetection", "dateTime", "wiegandConfig"] as const;

export const PULSE_WIDTHS = ["100us/1000us", "40us/2000us"];

// What a terminal sends on its Wiegand output for an event.
export const WIEGAND_ACTIONS = ["NormalWiegandOut", "NoWiegandOut", "CustomWiegandOut"];

export function emptySections(): ConfigSections {
  return {
    display: { displayBrightness: 128 },
    volume: { soundVolume: 8 },
    language: { language: "en" },
    fakeEyeDetection: { fakeEyeDetection: false },
    dateTime: { timezone: defaultZone(), automaticDateTime: true, ntp: "pool.ntp.org", dateformat: 24 },
    wiegandConfig: { enableWiegandIn: false, wiegandInFormatIDs: [], wiegandInIgnoreFacilityCode: false, enableWiegandOut: false, wiegandOutPulseWidthInterval: "100us/1000us" },
  };
}
