import { boost } from '../boost';
import { applyBoostSettings } from './session';
import { saveProfile } from './profile';
import { app } from './state';
import type { Settings } from './types';

/** Applies one setting at once and saves the profile. */
export async function setSetting<K extends keyof Settings>(key: K, value: Settings[K]): Promise<void> {
  if (app.settings.value[key] === value) return;
  app.settings.value = { ...app.settings.value, [key]: value };
  saveProfile();
  if (key === 'autoNode' || key === 'preferredNode' || key === 'dualPath' || key === 'discordViaNode') applyBoostSettings();
  if (key === 'discordViaNode' && boost().isActive()) {
    // New traffic groups only take effect on a fresh tunnel.
    await boost().stop();
    boost().toggle();
  }
}
